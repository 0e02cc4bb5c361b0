// The open composers, floating above the mailbox.

import { usePage } from '../shell/context.ts';
import { Composer } from './Composer.tsx';

export function Composers() {
  const p = usePage();
  return (
    <div class="cp-layer">
      {p.s.compose.composers.map((d, i) => <Composer key={d.localId} draft={d} index={i} />)}
    </div>
  );
}
