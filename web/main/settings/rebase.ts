// Carrying one edit of the settings document over to a newer document.
//
// A section builds its next document from the one it shows. When the user
// makes a second edit before the first save's reload came back, that second
// document was built from the old copy and would put the first edit back.
// The store therefore replays each edit onto the latest stored document:
// what the edit changed (base → next) is applied to `latest`, and whatever
// else changed in between is kept.

type Json = unknown;

function isPlainObject(v: Json): v is Record<string, Json> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function sameJson(a: Json, b: Json): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => sameJson(v, b[i]));
  }
  if (!isPlainObject(a) || !isPlainObject(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => k in b && sameJson(a[k], b[k]));
}

/** The ids of a list whose items are all objects with distinct text ids, else null. */
function idsOf(list: Json[]): string[] | null {
  const ids: string[] = [];
  for (const item of list) {
    if (!isPlainObject(item) || typeof item.id !== 'string' || ids.includes(item.id)) return null;
    ids.push(item.id);
  }
  return ids;
}

function rebaseList(base: Json[], next: Json[], latest: Json[]): Json[] {
  const baseIds = idsOf(base);
  const nextIds = idsOf(next);
  const latestIds = idsOf(latest);
  if (baseIds && nextIds && latestIds) {
    // Profiles and the like: items follow their ids, so an edit of one item
    // and an item added or removed meanwhile both survive.
    const out: Json[] = [];
    next.forEach((item, i) => {
      const id = nextIds[i];
      const b = baseIds.indexOf(id);
      const l = latestIds.indexOf(id);
      if (b < 0) out.push(item); // added by this edit
      else if (l >= 0) out.push(rebase(base[b], item, latest[l])); // else removed meanwhile
    });
    latest.forEach((item, i) => {
      if (!baseIds.includes(latestIds[i]) && !nextIds.includes(latestIds[i])) out.push(item); // added meanwhile
    });
    return out;
  }
  if (base.length === next.length && next.length === latest.length) {
    return next.map((item, i) => rebase(base[i], item, latest[i]));
  }
  return next; // the edit reshaped the list: it is the user's latest word on it
}

/**
 * The document `latest` with the edit that turned `base` into `next` applied.
 * A field the edit did not touch keeps `latest`'s value; a field it changed
 * takes the edit's value.
 */
export function rebase(base: Json, next: Json, latest: Json): Json {
  if (sameJson(base, next)) return latest;
  if (sameJson(base, latest)) return next;
  if (isPlainObject(base) && isPlainObject(next) && isPlainObject(latest)) {
    const out: Record<string, Json> = { ...latest };
    for (const key of new Set([...Object.keys(base), ...Object.keys(next)])) {
      if (!(key in next)) delete out[key];
      else if (!(key in base) || !(key in latest)) out[key] = next[key];
      else out[key] = rebase(base[key], next[key], latest[key]);
    }
    return out;
  }
  if (Array.isArray(base) && Array.isArray(next) && Array.isArray(latest)) return rebaseList(base, next, latest);
  return next;
}
