// The tag picker's options: every known tag, filtered by the search text and
// sorted in the user's locale ignoring case and accents, then a create option
// when no tag has the searched name.
import type { TagUsage } from './rows';

export type TagOption =
  | { kind: 'tag'; id: string; name: string; count: string; on: boolean; mixed: boolean }
  | { kind: 'create'; name: string };

/** Trimmed, inner white space collapsed. */
export function normalName(name: string): string {
  return name.trim().replace(/\s+/g, ' ');
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export function tagOptions(
  allTags: readonly TagUsage[],
  attached: readonly TagUsage[],
  mixed: readonly TagUsage[],
  search: string,
  countLabel?: (id: string, count: number) => string,
): TagOption[] {
  const byId = new Map<string, TagUsage>();
  for (const t of [...allTags, ...attached, ...mixed]) if (!byId.has(t.id)) byId.set(t.id, t);
  const on = new Set(attached.map((t) => t.id));
  const some = new Set(mixed.map((t) => t.id));
  const wanted = normalName(search).toLowerCase();
  const kept = [...byId.values()]
    .filter((t) => normalName(t.name).toLowerCase().includes(wanted))
    .sort((a, b) => collator.compare(normalName(a.name), normalName(b.name)));
  const options: TagOption[] = kept.map((t) => ({
    kind: 'tag', id: t.id, name: t.name, count: countLabel ? countLabel(t.id, t.usage_count) : String(t.usage_count),
    on: on.has(t.id), mixed: !on.has(t.id) && some.has(t.id),
  }));
  if (wanted !== '' && !kept.some((t) => normalName(t.name).toLowerCase() === wanted)) {
    options.push({ kind: 'create', name: normalName(search) });
  }
  return options;
}

/** Runs changes one after another in the order they were made; a failure does not stop the queue. */
export function changeQueue(): (change: () => Promise<void>) => Promise<void> {
  let tail: Promise<void> = Promise.resolve();
  return (change) => {
    const next = tail.then(change, change);
    tail = next.catch(() => {});
    return next;
  };
}
