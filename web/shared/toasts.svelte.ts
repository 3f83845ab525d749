// The page's transient messages: pushed by any component, shown by ToastList.

export type Tone = 'info' | 'success' | 'warning' | 'error';
export interface Toast { id: number; message: string; tone: Tone }

class ToastStore {
  items: Toast[] = $state([]);
  #next = 1;
  #timers = new Map<number, ReturnType<typeof setTimeout>>();

  /** Appends a message; a timeout above 0 removes it after that many ms, 0 keeps it until clicked. */
  push(message: string, tone: Tone = 'info', timeout = 4500): number {
    const id = this.#next++;
    this.items = [...this.items, { id, message, tone }];
    if (timeout > 0) this.#timers.set(id, setTimeout(() => this.dismiss(id), timeout));
    return id;
  }

  dismiss(id: number): void {
    const t = this.#timers.get(id);
    if (t !== undefined) clearTimeout(t);
    this.#timers.delete(id);
    this.items = this.items.filter((i) => i.id !== id);
  }
}

export const toasts = new ToastStore();
