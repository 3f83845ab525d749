// The props the settings page hands its sections: the document with its
// save, and which row a link asked to show.
import type { Settings } from '../../shared/api';

export interface SectionProps {
  settings: Settings;
  save: (next: Settings) => Promise<boolean>;
  saveError?: string | null;
}

export interface FocusProps {
  focus?: string | null;
  focusToken?: number;
}
