// Links inside question texts never navigate the exam window: a click opens
// the address outside it, through the shell's opener (the system's browser,
// mail or telephone program) or, outside the shell, in a window of its own.
import { openWithSystem } from '$lib/services/native/shell';
import { isOutsideLink } from './sanitize';

/** Opens `url` outside the window that runs the pages. */
export function openOutside(url: string, target: Window = window): void {
  if (!openWithSystem(url, target)) target.open(url, '_blank', 'noopener,noreferrer');
}

/** Svelte action for an element that holds question texts: takes over every click on a link inside it. */
export function linksOpenOutside(node: HTMLElement) {
  const onClick = (event: MouseEvent) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || !node.contains(link)) return;
    event.preventDefault();
    const href = link.getAttribute('href');
    if ((event.button === 0 || event.button === 1) && isOutsideLink(href)) openOutside(href as string);
  };
  node.addEventListener('click', onClick);
  node.addEventListener('auxclick', onClick);
  return {
    destroy() {
      node.removeEventListener('click', onClick);
      node.removeEventListener('auxclick', onClick);
    }
  };
}
