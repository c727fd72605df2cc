// The bundled emoji font, for symbols that come from the data (country flags,
// emoji typed into tag and collection names): a plain desktop may have none.
// It is loaded before the first paint of any text from the data, so no emoji
// is ever laid out with the missing-glyph box and left that way.
import fontUrl from "twemoji-colr-font/twemoji.woff2?url";

export const EMOJI_FAMILY = "Twemoji";
// The glyph used to ask for the font; any emoji of the font would do.
const PROBE = "\u{1F389}";
// A slow disk must not keep the whole UI from starting.
const LOAD_LIMIT_MS = 4000;

export async function loadEmojiFont(): Promise<void> {
  if (typeof FontFace === "undefined" || !document.fonts) return;
  const face = new FontFace(EMOJI_FAMILY, `url(${fontUrl}) format("woff2")`, { display: "block" });
  document.fonts.add(face);
  const limit = new Promise<void>((resolve) => window.setTimeout(resolve, LOAD_LIMIT_MS));
  await Promise.race([face.load().then(() => document.fonts.load(`1em "${EMOJI_FAMILY}"`, PROBE)), limit]).catch(() => {
    // Without the font the system's own emoji (or boxes) are the best left.
  });
}
