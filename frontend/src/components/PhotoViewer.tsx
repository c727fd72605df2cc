import { PointerEvent, useEffect, useRef, useState, WheelEvent } from "react";
import { ChevronLeft, ChevronRight, Maximize2, Minus, Plus, X } from "lucide-react";
import { clampView, fitScale, Size, View, zoomAt, ZOOM_STEP } from "../lib/photoView";
import { useDialogFocus } from "../lib/dialogFocus";
import { Icon } from "./Icon";

// A photo over the whole window: fitted at first, zoomed with the wheel, the
// buttons or + and −, moved by dragging; the arrow keys step through the
// list and Escape closes. It holds the keyboard while open and gives the
// focus back to `returnTo` (the photo it was opened from) on closing.
export function PhotoViewer({
  src,
  title,
  canStep,
  onStep,
  onClose,
  onFailed,
  returnTo,
}: {
  src: string;
  title: string;
  canStep: (direction: -1 | 1) => boolean;
  onStep: (direction: -1 | 1) => void;
  onClose: () => void;
  onFailed: () => void;
  returnTo?: () => HTMLElement | null;
}) {
  const room = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [picture, setPicture] = useState<Size | null>(null);
  const [space, setSpace] = useState<Size>({ width: 0, height: 0 });
  const [view, setView] = useState<View | null>(null);
  const drag = useRef<{ x: number; y: number; id: number } | null>(null);
  useDialogFocus(box, onClose, { returnTo });

  useEffect(() => {
    const measure = () => setSpace({ width: room.current?.clientWidth ?? 0, height: room.current?.clientHeight ?? 0 });
    measure();
    window.addEventListener("resize", measure);
    // The page behind stays where it is.
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      window.removeEventListener("resize", measure);
      document.body.style.overflow = overflow;
    };
  }, []);

  // A new photo (a step) starts fitted again.
  useEffect(() => {
    setPicture(null);
    setView(null);
  }, [src]);

  const fit = () => picture && setView({ scale: fitScale(picture, space), x: 0, y: 0 });
  useEffect(() => void fit(), [picture, space.width, space.height]); // eslint-disable-line react-hooks/exhaustive-deps

  const zoom = (factor: number, px = 0, py = 0) => picture && view && setView(zoomAt(view, factor, px, py, picture, space));
  const actualSize = () => picture && setView(clampView({ scale: 1, x: 0, y: 0 }, picture, space));

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      if (event.key === "ArrowLeft" && canStep(-1)) onStep(-1);
      else if (event.key === "ArrowRight" && canStep(1)) onStep(1);
      else if (event.key === "+" || event.key === "=") zoom(ZOOM_STEP);
      else if (event.key === "-") zoom(1 / ZOOM_STEP);
      else if (event.key === "0") fit();
      else return;
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  });

  // The pointer's place from the room's centre.
  const fromCentre = (clientX: number, clientY: number) => {
    const r = room.current!.getBoundingClientRect();
    return [clientX - r.left - r.width / 2, clientY - r.top - r.height / 2];
  };

  function onWheel(event: WheelEvent<HTMLDivElement>) {
    const [px, py] = fromCentre(event.clientX, event.clientY);
    zoom(event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, px, py);
  }

  function onPointerDown(event: PointerEvent<HTMLDivElement>) {
    if (event.button !== 0) return;
    drag.current = { x: event.clientX, y: event.clientY, id: event.pointerId };
    event.currentTarget.setPointerCapture(event.pointerId);
  }

  function onPointerMove(event: PointerEvent<HTMLDivElement>) {
    const from = drag.current;
    if (!from || from.id !== event.pointerId || !picture || !view) return;
    drag.current = { ...from, x: event.clientX, y: event.clientY };
    setView(clampView({ ...view, x: view.x + event.clientX - from.x, y: view.y + event.clientY - from.y }, picture, space));
  }

  const shown = picture && view ? { width: picture.width * view.scale, height: picture.height * view.scale } : null;
  return (
    <div className="viewer" role="dialog" aria-modal="true" aria-label="Photo viewer" tabIndex={-1} ref={box} data-testid="photo-viewer">
      <div className="viewer-bar">
        <span className="viewer-title break">{title}</span>
        <span className="meta" data-testid="viewer-zoom">
          {view ? `${Math.round(view.scale * 100)} %` : ""}
        </span>
        <button type="button" aria-label="Zoom out" title="Zoom out (−)" onClick={() => zoom(1 / ZOOM_STEP)}>
          <Icon icon={Minus} />
        </button>
        <button type="button" aria-label="Zoom in" title="Zoom in (+)" onClick={() => zoom(ZOOM_STEP)}>
          <Icon icon={Plus} />
        </button>
        <button type="button" title="Fit to the window (0)" onClick={fit}>
          <Icon icon={Maximize2} /> Fit
        </button>
        <button type="button" title="Every pixel of the photo" onClick={actualSize}>
          100 %
        </button>
        <button type="button" aria-label="Previous photo" title="Previous (←)" disabled={!canStep(-1)} onClick={() => onStep(-1)}>
          <Icon icon={ChevronLeft} />
        </button>
        <button type="button" aria-label="Next photo" title="Next (→)" disabled={!canStep(1)} onClick={() => onStep(1)}>
          <Icon icon={ChevronRight} />
        </button>
        <button type="button" aria-label="Close" title="Close (Esc)" onClick={onClose}>
          <Icon icon={X} />
        </button>
      </div>
      <div
        className="viewer-room"
        ref={room}
        onWheel={onWheel}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
        onDoubleClick={(e) => {
          const [px, py] = fromCentre(e.clientX, e.clientY);
          if (picture && view && view.scale < 1) zoom(1 / view.scale, px, py);
          else fit();
        }}
      >
        <img
          key={src}
          src={src}
          alt={title}
          draggable={false}
          data-testid="viewer-photo"
          style={
            shown && view
              ? { width: shown.width, height: shown.height, transform: `translate(calc(-50% + ${view.x}px), calc(-50% + ${view.y}px))` }
              : { visibility: "hidden" }
          }
          onLoad={(e) => setPicture({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
          onError={onFailed}
        />
      </div>
    </div>
  );
}
