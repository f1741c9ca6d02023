import { Dialog } from 'bits-ui';
export { default as DialogContent } from './DialogContent.svelte';
export const DialogRoot = Dialog.Root;
export const DialogTitle = Dialog.Title;
export const DialogDescription = Dialog.Description;
export { DOUBLE_CLICK_MS, OpeningGuard } from './opening-guard';
