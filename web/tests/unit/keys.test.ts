// Keycaps of a chord and the chord a key makes.
import { describe, expect, test } from 'vitest';
import { buildChord, keycaps, keyName } from '../../shared/keys';

describe('keycaps', () => {
  test.each([
    ['Cmd+Shift+Space', ['Super', 'Shift', 'Space']],
    ['Ctrl+F5', ['Ctrl', 'F5']],
    ['Option+a', ['Alt', 'A']],
    ['super+Return', ['Super', '↵']],
    ['ctrl++x', ['Ctrl', 'X']],
    ['Alt+Tab+', ['Alt', '⇥']],
    ['opt+esc', ['OPT', 'Esc']],
    ['Shift+ArrowLeft', ['Shift', '←']],
    ['Cmd+Backspace', ['Super', '⌫']],
    ['Meta+semicolon', ['Super', 'SEMICOLON']],
    ['+', []],
  ])('%s', (combo, caps) => expect(keycaps(combo)).toEqual(caps));
});

describe('key names', () => {
  test.each([
    ['KeyA', 'A'],
    ['KeyZ', 'Z'],
    ['Digit0', '0'],
    ['F1', 'F1'],
    ['F24', 'F24'],
    ['Space', 'Space'],
    ['Backquote', 'Backquote'],
    ['Escape', 'Escape'],
    ['F25', null],
    ['F0', null],
    ['Numpad1', null],
    ['Home', null],
    ['Delete', null],
    ['CapsLock', null],
    ['IntlBackslash', null],
    ['ShiftLeft', null],
  ])('%s → %s', (code, name) => expect(keyName(code)).toBe(name));

  test('modifiers in the order Cmd, Ctrl, Alt, Shift', () => {
    expect(buildChord({ metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }, 'K')).toBe('Cmd+Ctrl+Alt+Shift+K');
    expect(buildChord({ metaKey: false, ctrlKey: false, altKey: false, shiftKey: true }, 'F5')).toBe('Shift+F5');
    expect(buildChord({ metaKey: false, ctrlKey: false, altKey: false, shiftKey: false }, 'F13')).toBe('F13');
  });
});
