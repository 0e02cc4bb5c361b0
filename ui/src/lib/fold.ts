// Folding of a thread's messages: the last and the unread ones stay open,
// runs of three or more others collapse into one group.

export type FoldItem<M> =
  | { kind: 'message'; message: M; expanded: boolean }
  | { kind: 'group'; key: string; messages: M[] };

export function foldMessages<M extends { id: string; isUnread: boolean }>(messages: readonly M[]): FoldItem<M>[] {
  const out: FoldItem<M>[] = [];
  let run: M[] = [];
  const flush = () => {
    if (run.length >= 3) out.push({ kind: 'group', key: run[0]!.id, messages: run });
    else for (const m of run) out.push({ kind: 'message', message: m, expanded: false });
    run = [];
  };
  messages.forEach((m, i) => {
    if (i === messages.length - 1 || m.isUnread) {
      flush();
      out.push({ kind: 'message', message: m, expanded: true });
    } else {
      run.push(m);
    }
  });
  flush();
  return out;
}
