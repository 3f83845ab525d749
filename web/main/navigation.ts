// The main page's views and settings sections, and how a navigation request
// maps onto them.
import type { Navigation } from '../shared/api';
import { isRecord } from '../shared/payloads';

export const VIEWS = ['captures', 'dictations', 'starred', 'settings', 'setup'] as const;
export type View = (typeof VIEWS)[number];
export const LIBRARY_VIEWS = ['dictations', 'captures', 'starred'] as const;
export type LibraryView = (typeof LIBRARY_VIEWS)[number];

export const SECTIONS = [
  { id: 'general', title: 'General' },
  { id: 'dictation', title: 'Dictation' },
  { id: 'captures', title: 'Captures' },
  { id: 'transcription', title: 'Transcription' },
  { id: 'models', title: 'Models' },
  { id: 'library', title: 'Library' },
  { id: 'about', title: 'About' },
] as const;

export function sectionOf(id: unknown): string {
  return SECTIONS.some((s) => s.id === id) ? (id as string) : 'general';
}

export function isLibraryView(v: string): v is LibraryView {
  return (LIBRARY_VIEWS as readonly string[]).includes(v);
}

/** A "navigate" payload as a target, or null when it names no known view. */
export function navigationOf(payload: unknown): Navigation | null {
  if (!isRecord(payload) || typeof payload.view !== 'string') return null;
  if (!(VIEWS as readonly string[]).includes(payload.view)) return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  return { view: payload.view, section: text(payload.section), focus: text(payload.focus) };
}
