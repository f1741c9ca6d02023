// Shows the toast of a page's current code, if that code has one.
import { toast } from 'svelte-sonner';
import type { AuthCode, CodeToast } from '$lib/services/auth/codes';

export function showCodeToast(code: AuthCode | null, toasts: Partial<Record<AuthCode, CodeToast>>): void {
  const entry = code ? toasts[code] : undefined;
  if (!entry) return;
  if (entry.kind === 'success') toast.success(entry.message());
  else toast.error(entry.message());
}
