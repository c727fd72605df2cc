// Whether the server answers. Every request reports here: a request that
// cannot reach the server marks it gone, the next answer marks it back, and
// the views that failed meanwhile load again by themselves (a restart of the
// server under an open page needs no click).
export const SERVER_BACK_EVENT = "mavlet:server-back";

let reachable = true;

export function noteUnreachable(): void {
  reachable = false;
}

export function noteAnswer(): void {
  if (reachable) return;
  reachable = true;
  if (typeof window !== "undefined") window.dispatchEvent(new Event(SERVER_BACK_EVENT));
}

export function serverReachable(): boolean {
  return reachable;
}
