// The page side of the bridge to the backend: named commands answered once,
// and named events pushed by the shell.
//
// Wire contract with the window shell (webkit2gtk >= 2.40):
//   - Calls go through the script message handler with reply named "kelo":
//       window.webkit.messageHandlers.kelo.postMessage({ command, args })
//     `command` is the name as a string, `args` one JSON object (camelCase
//     keys, {} without arguments). The shell turns the command's JSON answer
//     into a value (jsc_value_new_from_json), so the promise resolves with
//     that value as is: an object or list, a plain string for an answer such
//     as "granted", null when there is none. A failure rejects the promise
//     with an Error whose message is the failure text
//     (webkit_script_message_reply_return_error_message).
//   - The shell's own commands travel the same way: "plugin:event|listen"
//     {event, handler} and "plugin:event|unlisten" {event, eventId} register
//     which events this window wants; "plugin:window|start_dragging" {} starts
//     a window move. The shell checks each name against the window's allow-list.
//   - Events come back by the shell calling the global function
//       window.__keloEvent(name, payload)
//     from a fixed script that parses the payload's JSON text first, so the
//     payload arrives as a value too (a state word arrives as a string). Both
//     travel as arguments (webkit_web_view_call_async_javascript_function),
//     never spliced into script text.

export type Unlisten = () => void;
type Handler = (payload: unknown) => void;

interface ReplyHandler {
  postMessage(message: { command: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    __keloEvent?: (name: unknown, payload: unknown) => void;
  }
}

export const HANDLER_NAME = 'kelo';
export const EVENT_FUNCTION = '__keloEvent';

/** The text of a failure as the page shows it: an error's message, else the value as text. */
export function failureText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

function handler(): ReplyHandler {
  const h = window.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!h || typeof h.postMessage !== 'function') throw new Error('the backend bridge is not available');
  return h;
}

/** Calls a backend command; resolves with its answer's value, rejects with its failure text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let answer: unknown;
  try {
    // A plain JSON copy: reactive proxies cannot cross postMessage.
    const plain = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    answer = await handler().postMessage({ command, args: plain });
  } catch (reason) {
    throw new Error(failureText(reason));
  }
  // Already a value: parsing it again would turn a string answer into a syntax error.
  return (answer ?? null) as T;
}

const handlers = new Map<string, Map<number, Handler>>();
let nextHandlerId = 1;

function deliver(name: unknown, payload: unknown): void {
  if (typeof name !== 'string') return;
  const subscribed = handlers.get(name);
  if (!subscribed || subscribed.size === 0) return;
  // The payload is a value already; each handler checks its shape.
  for (const h of [...subscribed.values()]) {
    try {
      h(payload ?? null);
    } catch (error) {
      console.error(`handler of ${name} failed`, error);
    }
  }
}

if (typeof window !== 'undefined' && !window.__keloEvent) {
  Object.defineProperty(window, EVENT_FUNCTION, { value: deliver, writable: false, configurable: false });
}

/** Subscribes to a backend event; resolves with the function that ends the subscription. */
export async function listen(event: string, handle: (payload: unknown) => void): Promise<Unlisten> {
  const id = nextHandlerId++;
  let map = handlers.get(event);
  if (!map) handlers.set(event, (map = new Map()));
  map.set(id, handle); // before the shell's answer: an event may come first
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (error) {
    map.delete(id);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    handlers.get(event)?.delete(id);
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}

/**
 * Subscribes for the life of a component: answers a stop function usable at
 * once, even before the subscription is made; a failed subscription is ignored.
 */
export function subscribe(event: string, handle: (payload: unknown) => void): Unlisten {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listen(event, (payload) => {
    if (!stopped) handle(payload);
  })
    .then((u) => {
      if (stopped) u();
      else unlisten = u;
    })
    .catch(() => {});
  return () => {
    stopped = true;
    unlisten?.();
  };
}

/** Asks the shell to move the window with the pointer (drag regions of the main page). */
export function startDragging(): void {
  invoke('plugin:window|start_dragging').catch(() => {});
}
