// Fails when page sources decide on a failure's text: a pattern, a search or
// a comparison with a known text over an error's message. The back end names
// each failure's kind and its text's form; the page decides on those only
// (lib/errors.ts), so a changed text in a lower layer never changes what the
// page does. Read with the TypeScript parser, so a text held in a variable
// first, or a call spread over lines, counts as well.
// Usage: node scripts/check-error-text.mjs <src dir>
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ts = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'package.json'))('typescript');

// Where a failure's text is read: its properties, and the functions that give it.
const TEXT_PROPERTIES = new Set(['message', 'error', 'warning', 'banner']);
const TEXT_FUNCTIONS = new Set(['errorDetail', 'errorText', 'operationErrorText', 'withDetail', 'String']);
// What searches or rewrites a text.
const SEARCHES = new Set(['includes', 'startsWith', 'endsWith', 'match', 'matchAll', 'search', 'replace', 'replaceAll',
  'indexOf', 'lastIndexOf', 'split']);
const EQUALITY = new Set([ts.SyntaxKind.EqualsEqualsEqualsToken, ts.SyntaxKind.ExclamationEqualsEqualsToken,
  ts.SyntaxKind.EqualsEqualsToken, ts.SyntaxKind.ExclamationEqualsToken]);

const strip = (n) => {
  while (ts.isParenthesizedExpression(n) || ts.isNonNullExpression(n) || ts.isAsExpression(n)) n = n.expression;
  return n;
};
const calleeName = (call) => {
  const c = strip(call.expression);
  return ts.isIdentifier(c) ? c.text : ts.isPropertyAccessExpression(c) ? c.name.text : null;
};

/** The findings of one file's text, as "file:line: what: code". */
export function findings(text, rel) {
  const source = ts.createSourceFile(rel, text, ts.ScriptTarget.Latest, true, rel.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const texts = new Set();  // names that hold a failure's text in this file
  const isText = (node) => {
    const n = strip(node);
    if (ts.isIdentifier(n)) return texts.has(n.text);
    if (ts.isPropertyAccessExpression(n) || ts.isPropertyAccessChain?.(n)) {
      if (!TEXT_PROPERTIES.has(n.name.text)) return false;
      // console.error(…) and the like are calls, not texts.
      return !(ts.isCallExpression(n.parent) && strip(n.parent.expression) === n);
    }
    if (ts.isCallExpression(n)) {
      const name = calleeName(n);
      if (name && TEXT_FUNCTIONS.has(name)) return name !== 'String' || n.arguments.length === 1;
      // A text's own rewrites (trim, toLowerCase, slice …) are still the text.
      return ts.isPropertyAccessExpression(strip(n.expression)) && isText(strip(n.expression).expression);
    }
    if (ts.isTemplateExpression(n)) return n.templateSpans.some((s) => isText(s.expression));
    if (ts.isBinaryExpression(n) && n.operatorToken.kind === ts.SyntaxKind.PlusToken) return isText(n.left) || isText(n.right);
    if (ts.isConditionalExpression(n)) return isText(n.whenTrue) || isText(n.whenFalse);
    return false;
  };
  // Names bound to a text, to a fixed point (a text passed on through names).
  for (let changed = true; changed;) {
    changed = false;
    const visit = (n) => {
      let name = null;
      let value = null;
      if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.initializer) [name, value] = [n.name.text, n.initializer];
      if (ts.isBinaryExpression(n) && n.operatorToken.kind === ts.SyntaxKind.EqualsToken && ts.isIdentifier(n.left))
        [name, value] = [n.left.text, n.right];
      if (name && !texts.has(name) && isText(value)) { texts.add(name); changed = true; }
      ts.forEachChild(n, visit);
    };
    visit(source);
  }
  const emptyOrNothing = (n) => {
    const e = strip(n);
    return (ts.isStringLiteral(e) && e.text === '') || e.kind === ts.SyntaxKind.NullKeyword ||
      (ts.isIdentifier(e) && e.text === 'undefined');
  };
  const out = [];
  const report = (node, what) => {
    const { line } = source.getLineAndCharacterOfPosition(node.getStart(source));
    out.push(`${rel}:${line + 1}: ${what}: ${node.getText(source).split('\n')[0].trim()}`);
  };
  const visit = (n) => {
    if (ts.isCallExpression(n) && ts.isPropertyAccessExpression(strip(n.expression))) {
      const access = strip(n.expression);
      const method = access.name.text;
      if (SEARCHES.has(method) && isText(access.expression)) report(n, `a search of a failure's text (${method})`);
      if ((method === 'test' || method === 'exec') && n.arguments.some(isText)) report(n, `a pattern over a failure's text (${method})`);
    }
    if (ts.isBinaryExpression(n) && EQUALITY.has(n.operatorToken.kind)) {
      const [l, r] = [isText(n.left), isText(n.right)];
      // Two failures' texts compared say whether they are the same failure;
      // an empty text is no content.
      if (l !== r && !emptyOrNothing(l ? n.right : n.left)) report(n, "a failure's text compared with a known text");
    }
    if (ts.isSwitchStatement(n) && isText(n.expression)) report(n, "a switch on a failure's text");
    ts.forEachChild(n, visit);
  };
  visit(source);
  return out;
}

function walk(dir) {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? walk(p) : /\.(ts|tsx)$/.test(f) ? [p] : [];
  });
}

/** Every finding under `root`. */
export function check(root) {
  const files = walk(root);
  return { files: files.length, found: files.flatMap((f) => findings(readFileSync(f, 'utf8'), relative(root, f).split('\\').join('/'))) };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const root = process.argv[2];
  if (!root) { console.error('usage: check-error-text.mjs <src dir>'); process.exit(2); }
  // The check must see what it looks for.
  if (findings("if (/x/.test(e.message)) f();", 'probe.ts').length !== 1) {
    console.error('check-error-text: self-check failed');
    process.exit(2);
  }
  const { files, found } = check(root);
  if (found.length) {
    console.error(found.join('\n'));
    console.error(`check-error-text: ${found.length} finding(s); decide on the failure's kind or form (lib/errors.ts)`);
    process.exit(1);
  }
  console.log(`check-error-text: ${files} files decide on no failure's text`);
}
