import { RefObject, useEffect, useRef, useState } from "react";
import { fitBox } from "../lib/fit";
import { needsRendering, photoSource } from "../lib/photoView";
import type { MediaItem } from "../lib/types";

// The address a photo is shown from: the file itself, or the server's JPEG
// rendering of a format browsers do not show (and of a file that fails to
// show as it is). `failed` once the rendering failed too.
export function usePhotoSource(item: MediaItem) {
  const [fellBack, setFellBack] = useState(false);
  const [failed, setFailed] = useState(false);
  const rendered = fellBack || needsRendering(item);
  const onFailed = () => (rendered ? setFailed(true) : setFellBack(true));
  return { src: photoSource(item, rendered), failed, onFailed };
}

// The share of the window's height a photo may take, so the tools below it
// stay in reach.
const HEIGHT_SHARE = 0.75;

// A photo at the largest size that keeps its proportions, centred in the
// width it is given; a click opens the full-size view.
export function PhotoView({
  src,
  alt,
  onOpen,
  onFailed,
  opener,
}: {
  src: string;
  alt: string;
  onOpen: () => void;
  onFailed: () => void;
  // The button that opens the full-size view, which takes the focus back.
  opener?: RefObject<HTMLButtonElement>;
}) {
  const frame = useRef<HTMLDivElement>(null);
  const [natural, setNatural] = useState<{ width: number; height: number } | null>(null);
  const [room, setRoom] = useState({ width: 0, height: 0 });

  useEffect(() => {
    const measure = () =>
      setRoom({ width: frame.current?.clientWidth ?? 0, height: Math.round(window.innerHeight * HEIGHT_SHARE) });
    measure();
    const observer = new ResizeObserver(measure);
    if (frame.current) observer.observe(frame.current);
    window.addEventListener("resize", measure);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, []);

  const size = natural ? fitBox(natural, room) : null;
  return (
    <div className="photo-frame" ref={frame}>
      <button type="button" className="photo-open" title="Open the full-size view" onClick={onOpen} ref={opener}>
        <img
          className="photo"
          data-testid="photo"
          src={src}
          alt={alt}
          style={size ?? undefined}
          onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
          onError={onFailed}
        />
      </button>
    </div>
  );
}
