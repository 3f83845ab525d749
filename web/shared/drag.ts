// Marks an element as a window-drag region: a primary-button press on it
// (not on a control inside it) asks the shell to move the window.
import { startDragging } from './bridge';

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], [role="switch"], [contenteditable="true"]';

export function dragRegion(node: HTMLElement) {
  node.classList.add('drag-region');
  const down = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if ((e.target as Element | null)?.closest(INTERACTIVE)) return;
    startDragging();
  };
  node.addEventListener('mousedown', down);
  return { destroy: () => node.removeEventListener('mousedown', down) };
}
