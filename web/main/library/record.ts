// What the record controls read from capture payloads: offers, status and
// level frames, each checked before use, and the texts they draw.
import { isRecord } from '../../shared/payloads';

export interface OfferSource { label: string; unavailable: boolean }
export interface OfferedProfile { profile_id: string; name: string; can_record: boolean; sources: OfferSource[] }
export interface CaptureOffers { profiles: OfferedProfile[] | null; default_profile_id: string | null }
export interface CaptureStatus { id: string | null; elapsed_ms: number; alert: string | null }

export const NO_OFFERS: CaptureOffers = { profiles: null, default_profile_id: null };
export const IDLE_STATUS: CaptureStatus = { id: null, elapsed_ms: 0, alert: null };

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** Offers as the controls use them, or null when the payload is not offers. */
export function offersOf(v: unknown): CaptureOffers | null {
  if (!isRecord(v)) return null;
  const profiles = Array.isArray(v.profiles)
    ? v.profiles.filter(isRecord).map((p) => ({
        profile_id: String(p.profile_id ?? ''),
        name: text(p.name) ?? '',
        can_record: p.can_record === true,
        sources: Array.isArray(p.sources)
          ? p.sources.filter(isRecord).map((s) => ({ label: text(s.label) ?? '', unavailable: s.unavailable === true }))
          : [],
      }))
    : null;
  return { profiles, default_profile_id: text(v.default_profile_id) };
}

/** A capture status, or null when the payload is not one. */
export function statusOf(v: unknown): CaptureStatus | null {
  if (!isRecord(v)) return null;
  const id = text(v.id);
  const elapsed = typeof v.elapsed_ms === 'number' && Number.isFinite(v.elapsed_ms) ? v.elapsed_ms : 0;
  return { id: id === '' ? null : id, elapsed_ms: elapsed, alert: text(v.alert) };
}

/** Elapsed time in whole seconds: m:ss, or h:mm:ss from one hour on. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** "Microphone · This computer's audio (unavailable)". */
export function sourcesLine(sources: readonly OfferSource[]): string {
  return sources.map((s) => (s.unavailable ? `${s.label} (unavailable)` : s.label)).join(' · ');
}

export function defaultOffer(offers: CaptureOffers): OfferedProfile | null {
  return offers.profiles?.find((p) => p.profile_id === offers.default_profile_id) ?? null;
}

export const ZERO_LEVELS: readonly number[] = Object.freeze(new Array(101).fill(0));
