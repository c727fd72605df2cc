// The full-size photo view: which address shows a photo, and the zoom and
// pan arithmetic of the viewer.
import { fileNameOf } from "./format";
import type { MediaItem } from "./types";

// Photo formats browsers do not show: the server renders them as JPEG.
const RENDERED = new Set(["heic", "heif", "tif", "tiff"]);

function extensionOf(name: string): string {
  const file = fileNameOf(name);
  const dot = file.lastIndexOf(".");
  return dot > 0 ? file.slice(dot + 1).toLowerCase() : "";
}

export function needsRendering(item: Pick<MediaItem, "path" | "original_name">): boolean {
  return RENDERED.has(extensionOf(item.path) || extensionOf(item.original_name));
}

export function photoSource(item: Pick<MediaItem, "id" | "path" | "original_name">, rendered = needsRendering(item)): string {
  return `/api/media/${item.id}/stream${rendered ? "?transcode=1" : ""}`;
}

export const MIN_ZOOM = 0.05;
export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.25;

export interface Size {
  width: number;
  height: number;
}

export interface View {
  scale: number; // rendered pixels per picture pixel
  x: number; // the picture's centre, from the room's centre
  y: number;
}

// The whole picture in the room, never blown up past its own size.
export function fitScale(picture: Size, room: Size): number {
  if (!(picture.width > 0 && picture.height > 0 && room.width > 0 && room.height > 0)) return 1;
  return Math.min(room.width / picture.width, room.height / picture.height, 1);
}

// A picture larger than the room moves at most until its edge meets the
// room's; a smaller one stays centred.
export function clampView(view: View, picture: Size, room: Size): View {
  const roomX = Math.max(0, (picture.width * view.scale - room.width) / 2);
  const roomY = Math.max(0, (picture.height * view.scale - room.height) / 2);
  return { scale: view.scale, x: Math.min(roomX, Math.max(-roomX, view.x)), y: Math.min(roomY, Math.max(-roomY, view.y)) };
}

// Zooms by `factor` keeping the picture point under (px, py) — taken from
// the room's centre — where it is.
export function zoomAt(view: View, factor: number, px: number, py: number, picture: Size, room: Size): View {
  const scale = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, view.scale * factor));
  const k = scale / view.scale;
  return clampView({ scale, x: px - (px - view.x) * k, y: py - (py - view.y) * k }, picture, room);
}
