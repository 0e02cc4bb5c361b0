// A small W3C WebDriver client over fetch, enough for WebKitWebDriver:
// sessions, scripts, navigation, window handles, time-outs, elements and
// key input.

export class WebDriverError extends Error {
  constructor(error, message) {
    super(`${error}: ${message}`);
    this.error = error;
  }
}

// W3C's key for an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Characters of the key actions for keys without a printable form.
export const Key = { Enter: '\uE007', Control: '\uE009', Escape: '\uE00C', Backspace: '\uE003', Tab: '\uE004' };

export class WebDriver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }

  async #call(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    const value = reply?.value;
    if (!res.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
      throw new WebDriverError(value?.error ?? `HTTP ${res.status}`, value?.message ?? '');
    }
    return value;
  }

  #s(path) {
    if (!this.session) throw new Error('no session');
    return `/session/${this.session}${path}`;
  }

  async status() { return this.#call('GET', '/status'); }

  async newSession(capabilities = {}) {
    const value = await this.#call('POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    this.session = value.sessionId;
    return value;
  }

  async deleteSession() {
    if (!this.session) return;
    try { await this.#call('DELETE', this.#s('')); } finally { this.session = null; }
  }

  async timeouts(t) { return this.#call('POST', this.#s('/timeouts'), t); }
  async url() { return this.#call('GET', this.#s('/url')); }
  async navigate(url) { return this.#call('POST', this.#s('/url'), { url }); }
  async refresh() { return this.#call('POST', this.#s('/refresh'), {}); }
  async windowRect() { return this.#call('GET', this.#s('/window/rect')); }
  async handles() { return this.#call('GET', this.#s('/window/handles')); }
  // The script's body runs as a function; `arguments` holds args.
  async execute(script, args = []) { return this.#call('POST', this.#s('/execute/sync'), { script, args }); }
  // The last argument is the callback that ends the script.
  async executeAsync(script, args = []) { return this.#call('POST', this.#s('/execute/async'), { script, args }); }

  // Elements by CSS selector; a reference passes into scripts as an argument.
  async find(css) { return this.#call('POST', this.#s('/element'), { using: 'css selector', value: css }); }
  async findAll(css) { return this.#call('POST', this.#s('/elements'), { using: 'css selector', value: css }); }
  async click(el) { return this.#call('POST', this.#s(`/element/${el[ELEMENT]}/click`), {}); }
  async sendKeys(el, text) { return this.#call('POST', this.#s(`/element/${el[ELEMENT]}/value`), { text }); }
  async text(el) { return this.#call('GET', this.#s(`/element/${el[ELEMENT]}/text`)); }
  // A primary click of the mouse at a point of the viewport, whatever lies there.
  async clickAt(x, y) {
    const actions = [{ type: 'pointerMove', duration: 0, x: Math.round(x), y: Math.round(y), origin: 'viewport' },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await this.#call('POST', this.#s('/actions'),
      { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
    return this.#call('DELETE', this.#s('/actions'));
  }
  // Presses keys at the focused element: `chord` is a list of keys held
  // together (e.g. [Key.Control, ','] ), released in reverse order.
  async keys(chord) {
    const down = chord.map((value) => ({ type: 'keyDown', value }));
    const up = [...chord].reverse().map((value) => ({ type: 'keyUp', value }));
    await this.#call('POST', this.#s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
    return this.#call('DELETE', this.#s('/actions'));
  }
}
