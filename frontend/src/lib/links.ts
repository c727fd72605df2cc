// An address stored from user input becomes a link only when it is a web
// address: a javascript: or data: URL would run in the page or show content
// of its own. Null for anything else.
export function webLink(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}
