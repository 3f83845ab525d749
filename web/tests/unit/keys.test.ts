// Keycaps of a chord and the chord a key makes.
import { describe, expect, test } from 'vitest';
import { buildChord, ChordRecorder, keycaps, keyName, type RecordStep, RULE_MESSAGE, typingMessage } from '../../shared/keys';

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

// Key events as WebKitGTK sends them on X11: Super is a key of its own,
// "Super" with code "OSLeft", and no event carries metaKey for it.
type Shape = { code: string; key: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean };
const NONE = { metaKey: false, ctrlKey: false, altKey: false, shiftKey: false };
const webkit = {
  superDown: { ...NONE, code: 'OSLeft', key: 'Super' },
  shiftDown: { ...NONE, code: 'ShiftLeft', key: 'Shift', shiftKey: true },
  space: { ...NONE, code: 'Space', key: ' ', shiftKey: true },
};

function record(events: Array<['down' | 'up', Shape]>): RecordStep[] {
  const r = new ChordRecorder();
  return events.map(([kind, e]) => (kind === 'down' ? r.keyDown(e) : r.keyUp(e)));
}

describe('recording a chord', () => {
  test('Super held as WebKitGTK reports it records Cmd', () => {
    const steps = record([['down', webkit.superDown], ['down', webkit.shiftDown], ['down', webkit.space]]);
    expect(steps.at(-1)).toEqual({ kind: 'chord', chord: 'Cmd+Shift+Space' });
  });

  test('Super counts until its own key-up, from either key', () => {
    const r = new ChordRecorder();
    r.keyDown({ ...NONE, code: 'OSRight', key: 'Super' });
    r.keyUp({ ...NONE, code: 'OSRight', key: 'Super' });
    // Released: Shift+Space alone is refused, not saved as a Super chord.
    expect(r.keyDown(webkit.space)).toEqual({ kind: 'message', text: typingMessage('Shift+Space') });
    r.keyDown({ ...NONE, code: 'MetaLeft', key: 'Meta' });
    expect(r.keyDown({ ...NONE, code: 'KeyK', key: 'k', altKey: true })).toEqual({ kind: 'chord', chord: 'Cmd+Alt+K' });
  });

  test('a key pressed alone takes the modifiers held at its release, Super included', () => {
    const steps = record([
      ['down', { ...NONE, code: 'F8', key: 'F8' }],
      ['down', webkit.superDown],
      ['up', { ...NONE, code: 'F8', key: 'F8' }],
    ]);
    expect(steps).toEqual([{ kind: 'wait' }, { kind: 'wait' }, { kind: 'chord', chord: 'Cmd+F8' }]);
  });

  test.each([
    ['Shift+Space', [['down', webkit.shiftDown], ['down', webkit.space]]],
    ['Shift+A', [['down', { ...NONE, code: 'KeyA', key: 'A', shiftKey: true }]]],
    ['A', [['down', { ...NONE, code: 'KeyA', key: 'a' }], ['up', { ...NONE, code: 'KeyA', key: 'a' }]]],
    ['Enter', [['down', { ...NONE, code: 'Enter', key: 'Enter' }], ['up', { ...NONE, code: 'Enter', key: 'Enter' }]]],
  ] as Array<[string, Array<['down' | 'up', Shape]>]>)('%s would take typing: refused with a message', (chord, events) => {
    expect(record(events).at(-1)).toEqual({ kind: 'message', text: typingMessage(chord) });
  });

  test.each([
    ['F13 alone', [['down', { ...NONE, code: 'F13', key: 'F13' }], ['up', { ...NONE, code: 'F13', key: 'F13' }]], 'F13'],
    ['Shift+F5', [['down', { ...NONE, code: 'F5', key: 'F5', shiftKey: true }]], 'Shift+F5'],
    ['Ctrl+Space', [['down', { ...NONE, code: 'Space', key: ' ', ctrlKey: true }]], 'Ctrl+Space'],
    ['Alt+Shift+A', [['down', { ...NONE, code: 'KeyA', key: 'A', altKey: true, shiftKey: true }]], 'Alt+Shift+A'],
  ] as Array<[string, Array<['down' | 'up', Shape]>, string]>)('%s is recorded', (_, events, chord) => {
    expect(record(events).at(-1)).toEqual({ kind: 'chord', chord });
  });

  test('Escape cancels; a second key while one is held taints it', () => {
    expect(record([['down', webkit.superDown], ['down', { ...NONE, code: 'Escape', key: 'Escape' }]]).at(-1))
      .toEqual({ kind: 'cancel' });
    const steps = record([
      ['down', { ...NONE, code: 'KeyA', key: 'a' }],
      ['down', { ...NONE, code: 'KeyB', key: 'b' }],
      ['up', { ...NONE, code: 'KeyB', key: 'b' }],
      ['up', { ...NONE, code: 'KeyA', key: 'a' }],
    ]);
    expect(steps).toEqual([{ kind: 'wait' }, { kind: 'message', text: RULE_MESSAGE }, { kind: 'wait' }, { kind: 'wait' }]);
  });
});
