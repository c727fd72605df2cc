import { useEffect, useRef, useState } from "react";
import { fitBox } from "../lib/fit";

// The share of the window's height a photo may take, so the tools below it
// stay in reach.
const HEIGHT_SHARE = 0.75;

// A photo at the largest size that keeps its proportions, centred in the
// width it is given.
export function PhotoView({ src, alt }: { src: string; alt: string }) {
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
      <img
        className="photo"
        data-testid="photo"
        src={src}
        alt={alt}
        style={size ?? undefined}
        onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
      />
    </div>
  );
}
