// Keys: chords drawn as keycaps, the chord a key event makes, and the test
// for a key event that carries the platform's command modifier. On this
// desktop "Cmd" is the Super key, which browsers report as metaKey.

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

export const MODIFIER_CODES = new Set([
  'MetaLeft', 'MetaRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'ControlLeft', 'ControlRight',
  // The desktop may report the Super key under its older names.
  'OSLeft', 'OSRight',
]);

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

/** Cmd+<key> or Ctrl+<key>: the application's own shortcuts take either. */
export function isCommandKey(e: KeyboardEvent): boolean {
  return e.metaKey || e.ctrlKey;
}
