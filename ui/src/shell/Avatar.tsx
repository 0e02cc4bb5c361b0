// A person's avatar circle.

import { avatarColour, avatarInitial } from '../lib/avatar.ts';
import { CheckIcon } from './icons.tsx';

export function Avatar({ name, email, checked = false }: { name?: string | null; email?: string | null; checked?: boolean }) {
  return (
    <span class={`shell-avatar${checked ? ' shell-avatar-checked' : ''}`} style={{ background: checked ? undefined : avatarColour(email) }} aria-hidden="true">
      {checked ? <CheckIcon /> : avatarInitial(name, email)}
    </span>
  );
}
