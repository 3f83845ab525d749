// Keys: chords drawn as keycaps, the chord a key event makes, the recorder
// of the shortcut editor, and the test for a key event that carries the
// application's command modifier. On this desktop "Cmd" is the Super key.
// WebKitGTK reports Super as its own key ("Super", code "OSLeft") and never
// sets metaKey for it, so whether Super is held is known only from its own
// key-down and key-up.

/** The modifiers under the names this desktop prints on its keys. */
export const MODIFIER_NAMES: Record<string, string> = {
  cmd: 'Super', command: 'Super', super: 'Super', meta: 'Super',
  ctrl: 'Ctrl', control: 'Ctrl',
  alt: 'Alt', option: 'Alt',
  shift: 'Shift',
};

const KEYCAPS: Record<string, string> = {
  ...MODIFIER_NAMES,
  space: 'Space',
  escape: 'Esc', esc: 'Esc',
  enter: '↵', return: '↵',
  backspace: '⌫',
  tab: '⇥',
  arrowup: '↑', arrowdown: '↓', arrowleft: '←', arrowright: '→',
};

/** The keycaps of a chord: split at "+", empty parts dropped, names mapped or upper-cased. */
export function keycaps(combo: string): string[] {
  return combo
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p.length > 0)
    .map((p) => KEYCAPS[p.toLowerCase()] ?? p.toUpperCase());
}

const NAMED = new Set([
  'Space', 'Escape', 'Enter', 'Backspace', 'Tab', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight',
  'Minus', 'Equal', 'Comma', 'Period', 'Slash', 'Backslash', 'Semicolon', 'Quote', 'BracketLeft',
  'BracketRight', 'Backquote',
]);

// The Super key under the names the views use for it.
const SUPER_CODES = new Set(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);
const SUPER_KEYS = new Set(['Meta', 'Super', 'OS', 'Hyper']);

export const MODIFIER_CODES = new Set([
  ...SUPER_CODES, 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'ControlLeft', 'ControlRight',
]);

/** The key event of the Super key itself. */
export function isSuperKey(e: { code: string; key: string }): boolean {
  return SUPER_CODES.has(e.code) || SUPER_KEYS.has(e.key);
}

/** The key name a physical key code writes in a chord, or null when it cannot be part of one. */
export function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return NAMED.has(code) ? code : null;
}

export interface ModifierState { metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean }

/** Modifiers in the fixed order Cmd, Ctrl, Alt, Shift, then the key. */
export function buildChord(mods: ModifierState, key: string): string {
  const parts: string[] = [];
  if (mods.metaKey) parts.push('Cmd');
  if (mods.ctrlKey) parts.push('Ctrl');
  if (mods.altKey) parts.push('Alt');
  if (mods.shiftKey) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

export function anyModifier(m: ModifierState): boolean {
  return m.metaKey || m.ctrlKey || m.altKey || m.shiftKey;
}

/** A chord of no modifier or Shift alone on a key that types or edits text:
 * held by the desktop for kelo, it would take that key from every other
 * application. The function keys are no typing. */
export function grabsTyping(mods: ModifierState, key: string): boolean {
  if (mods.metaKey || mods.ctrlKey || mods.altKey) return false;
  return !/^F([1-9]|1[0-9]|2[0-4])$/.test(key);
}

export const RULE_MESSAGE = 'Use one or more of Super, Ctrl, Alt and Shift plus exactly one key.';

export function typingMessage(chord: string): string {
  return `${chord} would take that key from typing in every app. Add Super, Ctrl or Alt.`;
}

export type KeyEventShape = Pick<KeyboardEvent, 'code' | 'key' | 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey'> & {
  repeat?: boolean;
};

/** What a key event does to a recording: nothing yet, a message to show, the end (no chord), or the chord. */
export type RecordStep =
  | { kind: 'wait' }
  | { kind: 'message'; text: string }
  | { kind: 'cancel' }
  | { kind: 'chord'; chord: string };

/** The shortcut editor's recording, fed with every key-down and key-up while it lasts. */
export class ChordRecorder {
  private superHeld = new Set<string>();
  private pendingCode: string | null = null;
  private tainted = false;

  private mods(e: KeyEventShape): ModifierState {
    return { metaKey: e.metaKey || this.superHeld.size > 0, ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey };
  }

  // The chord, unless it would take typing from the desktop.
  private finish(mods: ModifierState, key: string): RecordStep {
    const chord = buildChord(mods, key);
    return grabsTyping(mods, key) ? { kind: 'message', text: typingMessage(chord) } : { kind: 'chord', chord };
  }

  keyDown(e: KeyEventShape): RecordStep {
    if (e.code === 'Escape') return { kind: 'cancel' };
    if (isSuperKey(e)) this.superHeld.add(e.code || e.key);
    if (MODIFIER_CODES.has(e.code) || isSuperKey(e)) {
      return this.pendingCode === null ? { kind: 'message', text: RULE_MESSAGE } : { kind: 'wait' };
    }
    if (this.pendingCode !== null) {
      if (e.code === this.pendingCode) return { kind: 'wait' };
      this.tainted = true;
      return { kind: 'message', text: RULE_MESSAGE };
    }
    const name = keyName(e.code);
    if (name === null) {
      this.pendingCode = e.code;
      this.tainted = true;
      return { kind: 'message', text: RULE_MESSAGE };
    }
    const mods = this.mods(e);
    if (anyModifier(mods)) return this.finish(mods, name);
    this.pendingCode = e.code;
    this.tainted = false;
    return { kind: 'wait' };
  }

  keyUp(e: KeyEventShape): RecordStep {
    if (isSuperKey(e)) {
      this.superHeld.delete(e.code || e.key);
      return { kind: 'wait' };
    }
    if (this.pendingCode === null || e.code !== this.pendingCode) return { kind: 'wait' };
    const wasTainted = this.tainted;
    this.pendingCode = null;
    this.tainted = false;
    if (wasTainted) return { kind: 'wait' };
    const name = keyName(e.code);
    return name === null ? { kind: 'wait' } : this.finish(this.mods(e), name);
  }
}

/** Cmd+<key> or Ctrl+<key>: the application's own shortcuts take either. */
export function isCommandKey(e: KeyboardEvent): boolean {
  return e.metaKey || e.ctrlKey;
}
