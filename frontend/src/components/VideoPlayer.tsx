import { MouseEvent, MutableRefObject, useEffect, useRef, useState } from "react";
import { Captions, Maximize, Pause, Play, Volume2, VolumeX } from "lucide-react";
import { api } from "../lib/api";
import { formatDuration } from "../lib/format";
import { cueAt, parseTrickplayVtt, TrickplayCue } from "../lib/trickplay";
import type { MediaItem } from "../lib/types";
import type { Marker } from "./MarkersPanel";
import { pendingOnly, seekPercent, type MarkerSuggestion } from "../lib/markerSuggestions";
import { Icon } from "./Icon";
import { ConvertOffer } from "./ConvertOffer";
import { browserCanPlay, notArrivedText, undecodableSound } from "../lib/playback";

type Source = "direct" | "transcode" | "failed";
// "unknown": not known yet; "none": the item has none; "off" and "on": it has
// them, hidden or shown.
type SubtitleState = "unknown" | "none" | "off" | "on";

const RESUME_MIN_SECONDS = 5;
const RESUME_SAVE_EVERY = 10;

// The video player: the file streamed as it is, or transcoded by the server
// when the browser cannot decode it; subtitles, seek-bar previews from the
// trickplay index, and the resume position.
export function VideoPlayer({
  item,
  onTime,
  markers = [],
  seekRef,
  onAddMarker,
  startAt = null,
  suggestions = [],
  onConverted,
  fresh = 0,
}: {
  item: MediaItem;
  onTime: (t: number) => void;
  markers?: Marker[];
  // Filled with a function that moves the playing position.
  seekRef?: MutableRefObject<((time: number) => void) | null>;
  // Double-click on the seek bar: a marker at that time.
  onAddMarker?: (time: number) => void;
  // Where to start playing (a transcript hit), instead of offering the resume position.
  startAt?: number | null;
  // The AI's scene-marker suggestions; the pending ones show as dashed ticks.
  suggestions?: MarkerSuggestion[];
  // After a conversion to MP4 has replaced the file: the page reads the item again.
  onConverted?: () => void;
  // Set once the file was replaced: the stream's address changes with it, so
  // the browser does not take the old file's bytes from its cache.
  fresh?: number;
}) {
  const video = useRef<HTMLVideoElement>(null);
  // Sound the browser cannot decode plays as silence without an error: such
  // an item goes to the live conversion at once.
  const [lackingSound] = useState(() => undecodableSound(item.codec_audio, browserCanPlay));
  const [source, setSource] = useState<Source>(lackingSound ? "transcode" : "direct");
  const [subtitles, setSubtitles] = useState<SubtitleState>("unknown");
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(false);
  const [cues, setCues] = useState<TrickplayCue[]>([]);
  const [resumeAt, setResumeAt] = useState<number | null>(null);
  const [hover, setHover] = useState<{ left: number; time: number } | null>(null);
  const [duration, setDuration] = useState(item.duration_seconds ?? 0);
  const [position, setPosition] = useState(0);
  const [notice, setNotice] = useState(
    lackingSound ? `This browser cannot decode the sound of this file (${lackingSound}); the server converts it while it plays.` : "",
  );
  // How far the live conversion has arrived, in seconds of the video.
  const [arrived, setArrived] = useState(0);
  const [seekNote, setSeekNote] = useState("");
  const lastSaved = useRef(0);
  const lastPosition = useRef(0);
  const base = `/api/media/${item.id}`;
  // The live conversion has no byte ranges: a seek past what has arrived
  // would start it again from 0:00, so it is not made, and the page says why.
  function seekTo(time: number) {
    const v = video.current;
    if (!v) return;
    const target = Math.max(0, time);
    if (source === "transcode" && !withinBuffered(v, target)) {
      setSeekNote(notArrivedText(formatDuration(bufferedEnd(v))));
      return;
    }
    setSeekNote("");
    v.currentTime = target;
  }
  if (seekRef) seekRef.current = seekTo;

  // The subtitle button shows only for an item that has subtitles: a stored
  // transcript, else a subtitle file beside the video, which only the
  // subtitle route itself can tell (it answers 404 when there is none).
  useEffect(() => {
    let current = true;
    setSubtitles("unknown");
    const lookForFile = () =>
      fetch(`${base}/subtitles`, { method: "GET" })
        .then((r) => current && setSubtitles(r.ok ? "on" : "none"))
        .catch(() => current && setSubtitles("none"));
    api
      .get<{ exists: boolean }>(`/api/ai/transcript/${item.id}`)
      .then((t) => (t.exists ? current && setSubtitles("on") : lookForFile()))
      .catch(() => lookForFile());
    if (item.trickplay_path)
      fetch(`${base}/trickplay`)
        .then((r) => (r.ok ? r.text() : ""))
        .then((text) => setCues(parseTrickplayVtt(text)))
        .catch(() => setCues([]));
    api
      .get<{ position: number }>(`${base}/resume`)
      .then((r) => setResumeAt(startAt === null && r.position > RESUME_MIN_SECONDS ? r.position : null))
      .catch((err) => setNotice(`Resume position: ${err instanceof Error ? err.message : String(err)}`));
    return () => {
      current = false;
    };
  }, [base, item.trickplay_path]);

  function saveResume(force = false) {
    const position = lastPosition.current;
    if (!Number.isFinite(position) || position <= 0 || position === lastSaved.current) return;
    if (!force && Math.abs(position - lastSaved.current) < RESUME_SAVE_EVERY) return;
    lastSaved.current = position;
    api.post(`${base}/resume`, { position }).catch((err) => setNotice(`Resume position not saved: ${err.message}`));
  }

  useEffect(() => () => saveResume(true), []); // eslint-disable-line react-hooks/exhaustive-deps

  function onError(why = "This browser cannot play the file directly; the server converts it while it plays.") {
    if (source === "direct") {
      setNotice(why);
      setSource("transcode");
    } else {
      setSource("failed");
      setNotice("The video cannot be played, not even after conversion by the server.");
    }
  }

  // Some codecs (HEVC in Chromium, for one) load without an error and
  // without a picture: a video stream that decodes to no frame size counts as
  // unplayable, like an error.
  function checkPicture(v: HTMLVideoElement) {
    if (source === "direct" && item.codec_video && v.videoWidth === 0)
      onError("This browser cannot show the picture of this file; the server converts it while it plays.");
  }

  function togglePlay() {
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => {});
    else v.pause();
  }

  // The live transcode has no byte ranges: seeking within it restarts it.
  const src = source === "transcode" ? `${base}/stream?transcode=1` : `${base}/stream${fresh ? `?v=${fresh}` : ""}`;
  // The live conversion's stream tells only the length it has made so far.
  const knownDuration = (source === "transcode" && item.duration_seconds) || duration || item.duration_seconds || 0;

  function timeAt(event: MouseEvent<HTMLDivElement>): { left: number; time: number } {
    const box = event.currentTarget.getBoundingClientRect();
    const left = Math.min(Math.max(event.clientX - box.left, 0), box.width);
    return { left, time: (left / box.width) * knownDuration };
  }

  const preview = hover ? cueAt(cues, hover.time) : null;
  return (
    <div className="player">
      {source !== "failed" && (
        <video
          ref={video}
          key={src}
          src={src}
          // The seek bar below replaces the browser's own controls; they stay
          // only while the length of the video is unknown.
          controls={knownDuration <= 0}
          autoPlay
          playsInline
          data-testid="video"
          data-source={source}
          onError={() => onError()}
          onLoadedData={(e) => checkPicture(e.currentTarget)}
          onClick={togglePlay}
          onPlay={() => setPlaying(true)}
          onVolumeChange={(e) => setMuted(e.currentTarget.muted)}
          onLoadedMetadata={(e) => {
            if (Number.isFinite(e.currentTarget.duration)) setDuration(e.currentTarget.duration);
            if (startAt !== null) e.currentTarget.currentTime = startAt;
          }}
          onProgress={(e) => source === "transcode" && setArrived(bufferedEnd(e.currentTarget))}
          onTimeUpdate={(e) => {
            if (source === "transcode") setArrived(bufferedEnd(e.currentTarget));
            lastPosition.current = e.currentTarget.currentTime;
            setPosition(e.currentTarget.currentTime);
            onTime(e.currentTarget.currentTime);
            saveResume();
          }}
          onPause={() => {
            setPlaying(false);
            saveResume(true);
          }}
        >
          {subtitles === "on" && <track kind="subtitles" src={`${base}/subtitles`} label="Subtitles" default />}
        </video>
      )}
      {knownDuration > 0 && source !== "failed" && (
        <div
          className="seekbar"
          data-testid="seekbar"
          role="slider"
          aria-label="Seek"
          aria-valuemin={0}
          aria-valuemax={Math.round(knownDuration)}
          aria-valuenow={Math.round(position)}
          tabIndex={0}
          onMouseMove={(e) => setHover(timeAt(e))}
          onMouseLeave={() => setHover(null)}
          onClick={(e) => seekTo(timeAt(e).time)}
          onDoubleClick={(e) => onAddMarker?.(timeAt(e).time)}
          onKeyDown={(e) => {
            if (!video.current) return;
            if (e.key === "ArrowRight") seekTo(video.current.currentTime + 5);
            if (e.key === "ArrowLeft") seekTo(video.current.currentTime - 5);
          }}
        >
          {source === "transcode" && (
            <div className="seek-arrived" data-testid="seek-arrived" style={{ width: `${Math.min(100, (arrived / knownDuration) * 100)}%` }} />
          )}
          <div className="seek-fill" style={{ width: `${(position / knownDuration) * 100}%` }} />
          {markers.map((m) => (
            <span
              key={m.id}
              className="seek-marker"
              data-testid="seek-marker"
              title={`${m.label ?? "Marker"} (${formatDuration(m.timestamp_start)})`}
              style={{ left: `${Math.min(100, (m.timestamp_start / knownDuration) * 100)}%`, background: m.color ?? undefined }}
            />
          ))}
          {pendingOnly(suggestions).map((s) => {
            const left = seekPercent(s.timestamp, knownDuration);
            return left === null ? null : (
              <span
                key={`s${s.id}`}
                className="seek-suggestion"
                data-testid="seek-suggestion"
                title={`Suggested scene (${formatDuration(s.timestamp)})`}
                style={{ left: `${left}%` }}
              />
            );
          })}
          {hover && (
            <div className="seek-preview" style={{ left: hover.left }}>
              {preview && (
                <div
                  className="seek-thumb"
                  data-testid="seek-preview"
                  style={{
                    width: preview.w,
                    height: preview.h,
                    backgroundImage: `url(${preview.url})`,
                    backgroundPosition: `-${preview.x}px -${preview.y}px`,
                  }}
                />
              )}
              <span>{formatDuration(hover.time)}</span>
            </div>
          )}
        </div>
      )}
      {knownDuration > 0 && source !== "failed" && (
        <div className="player-controls" role="toolbar" aria-label="Playback">
          <button type="button" onClick={togglePlay} aria-label={playing ? "Pause" : "Play"} title={playing ? "Pause" : "Play"}>
            <Icon icon={playing ? Pause : Play} />
          </button>
          <span className="meta" data-testid="play-time">
            {formatDuration(position)} / {formatDuration(knownDuration)}
          </span>
          <button
            type="button"
            aria-label={muted ? "Sound on" : "Mute"}
            title={muted ? "Sound on" : "Mute"}
            onClick={() => video.current && (video.current.muted = !video.current.muted)}
          >
            <Icon icon={muted ? VolumeX : Volume2} />
          </button>
          {(subtitles === "on" || subtitles === "off") && (
            <button
              type="button"
              aria-pressed={subtitles === "on"}
              onClick={() => setSubtitles(subtitles === "on" ? "off" : "on")}
              title={subtitles === "on" ? "Hide the subtitles" : "Show the subtitles"}
            >
              <Icon icon={Captions} /> Subtitles
            </button>
          )}
          <button type="button" aria-label="Full screen" title="Full screen" onClick={() => void video.current?.requestFullscreen?.().catch(() => {})}>
            <Icon icon={Maximize} />
          </button>
        </div>
      )}
      {resumeAt !== null && source !== "transcode" && (
        <p className="resume">
          <button
            type="button"
            onClick={() => {
              seekTo(resumeAt);
              setResumeAt(null);
            }}
          >
            Resume at {formatDuration(resumeAt)}
          </button>
          <button type="button" className="link-button" onClick={() => setResumeAt(null)}>
            Start from the beginning
          </button>
        </p>
      )}
      {seekNote && (
        <p className="meta" role="status" data-testid="seek-note">
          {seekNote}
        </p>
      )}
      {notice && (
        <p className={source === "failed" ? "inline-error" : "meta"} role={source === "failed" ? "alert" : "status"}>
          {notice}
        </p>
      )}
      {source === "transcode" && onConverted && <ConvertOffer item={item} onConverted={onConverted} />}
    </div>
  );
}

// The end of what has arrived; the live conversion arrives in one range from 0:00.
function bufferedEnd(v: HTMLVideoElement): number {
  return v.buffered.length > 0 ? v.buffered.end(v.buffered.length - 1) : 0;
}

function withinBuffered(v: HTMLVideoElement, time: number): boolean {
  for (let i = 0; i < v.buffered.length; i++) if (time >= v.buffered.start(i) && time <= v.buffered.end(i)) return true;
  return false;
}
