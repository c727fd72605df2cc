// The size a picture is shown at: as large as the frame allows, never
// stretched out of its proportions and never blown up past twice its own size
// (a small GIF would turn to mush).
export const MAX_UPSCALE = 2;

export function fitBox(
  natural: { width: number; height: number },
  frame: { width: number; height: number },
  maxScale = MAX_UPSCALE,
): { width: number; height: number } | null {
  if (!(natural.width > 0 && natural.height > 0 && frame.width > 0 && frame.height > 0)) return null;
  const scale = Math.min(frame.width / natural.width, frame.height / natural.height, maxScale);
  return { width: Math.round(natural.width * scale), height: Math.round(natural.height * scale) };
}
