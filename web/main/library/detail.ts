// What the capture and dictation detail panes share about their actions.
import { failureText } from '../../shared/api';
import { toasts } from '../../shared/toasts.svelte';

/** Runs `action`; a failure shows as an error toast instead of escaping. */
export async function toastFailure(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (error) {
    toasts.push(failureText(error), 'error');
  }
}
