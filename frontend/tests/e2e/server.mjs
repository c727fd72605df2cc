// Starts the real server binary for the browser tests: a copy of the binary
// in a fresh folder with its own config.json, generated media, a stub
// xdg-open first on PATH, and the access URL read from its log.
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

// The vision model of the Ollama stand-in, and the description it gives of
// any image. Its answers take a while, so an analysis that asks it is seen
// running by a panel that polls.
export const VISION_MODEL = "moondream:1.8b";
export const CAPTION = "A test card with coloured bars.";
export const OLLAMA_DELAY_SECONDS = 6;

// Starts the Ollama stand-in on a free loopback port; resolves with the
// child process and its address.
function startOllama() {
  const child = spawn(
    "python3",
    [
      join(REPO, "tests", "ollama", "ollama_server.py"),
      "--port", "0",
      "--model", VISION_MODEL,
      "--answer", `Describe this image=${CAPTION}`,
      "--delay", String(OLLAMA_DELAY_SECONDS),
    ],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the Ollama stand-in printed no port")), 15000);
    child.once("exit", (code) => reject(new Error(`the Ollama stand-in ended (${code})`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /PORT (\d+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: `http://127.0.0.1:${match[1]}` });
      }
    });
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function ffmpeg(args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: ["ignore", "ignore", "pipe"] });
}

// Eight small media files: one the browser plays directly (WebM, long enough
// for a trickplay sheet), one H.264 MP4 and a copy of it, one it cannot
// decode (MPEG-4 Visual in AVI), a landscape photo, a portrait photo with a
// smaller copy of the same picture, and a small GIF.
export function makeMedia(dir) {
  mkdirSync(dir, { recursive: true });
  ffmpeg([
    "-f", "lavfi", "-i", "testsrc=duration=14:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=14",
    "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k",
    "-c:a", "libvorbis", "-shortest", join(dir, "Sunset Beach.webm"),
  ]);
  ffmpeg([
    "-f", "lavfi", "-i", "testsrc2=duration=4:size=320x240:rate=25",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", join(dir, "Mountain Hike.mp4"),
  ]);
  ffmpeg([
    "-f", "lavfi", "-i", "testsrc2=duration=8:size=320x240:rate=25",
    "-c:v", "mpeg4", "-q:v", "5", "-an", join(dir, "Old Camcorder.avi"),
  ]);
  ffmpeg(["-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1", join(dir, "Garden Photo.jpg")]);
  // A second copy of one clip: the duplicate finder has a pair to find.
  copyFileSync(join(dir, "Mountain Hike.mp4"), join(dir, "Second Hike.mp4"));
  // The same picture at two sizes: the duplicate finder sees two near-identical pictures.
  ffmpeg(["-f", "lavfi", "-i", "smptebars=size=600x900", "-frames:v", "1", join(dir, "Tall Tower.jpg")]);
  ffmpeg(["-i", join(dir, "Tall Tower.jpg"), "-vf", "scale=300:450", "-frames:v", "1", join(dir, "Tall Tower small.jpg")]);
  ffmpeg(["-f", "lavfi", "-i", "mandelbrot=size=320x240", "-frames:v", "1", join(dir, "Party Fractal.gif")]);
  // HEVC with sound in Matroska: Chromium plays the sound without an error
  // but shows no picture.
  ffmpeg([
    "-f", "lavfi", "-i", "testsrc2=duration=3:size=320x240:rate=25",
    "-f", "lavfi", "-i", "sine=frequency=330:duration=3",
    "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p",
    "-c:a", "libopus", "-shortest", join(dir, "Harbour HEVC.mkv"),
  ]);
  return 9;
}

// A few small pictures for a library that starts empty: distinct images, so
// each is its own item.
export function makePhotos(dir, names) {
  mkdirSync(dir, { recursive: true });
  names.forEach((name, i) => {
    const hue = (i * 47) % 360;
    ffmpeg(["-f", "lavfi", "-i", `testsrc2=size=160x120,hue=h=${hue}`, "-frames:v", "1", join(dir, name)]);
  });
  return names.length;
}

export class Server {
  // `media`: start with the generated media as the one media root (else with
  // no root at all); `ollama`: with the Ollama stand-in; `env`: more
  // environment for the server.
  constructor(binary, { media = true, ollama = true, env = {} } = {}) {
    this.binary = binary;
    this.options = { media, ollama, env };
    this.root = mkdtempSync(join(tmpdir(), "mavlet-webui-"));
    this.mediaDir = join(this.root, "media");
    this.appDir = join(this.root, "app");
    this.log = "";
  }

  async start() {
    this.mediaCount = this.options.media ? makeMedia(this.mediaDir) : 0;
    const appDir = this.appDir;
    const stubDir = join(this.root, "stub");
    const homeDir = join(this.root, "home");
    mkdirSync(appDir);
    mkdirSync(stubDir);
    mkdirSync(homeDir);
    copyFileSync(this.binary, join(appDir, "mavlet"));
    chmodSync(join(appDir, "mavlet"), 0o755);
    const port = await freePort();
    if (this.options.ollama) {
      const ollama = await startOllama();
      this.ollama = ollama.child;
      this.ollamaUrl = ollama.url;
    }
    const config = {
      port,
      media_paths: this.options.media ? [this.mediaDir] : [],
      timeouts: { auto_shutdown_idle: 3600, shutdown_grace: 5 },
      vlc_path: "/bin/true",
      player_path: "/bin/true",
      ollama_url: this.ollamaUrl ?? "http://127.0.0.1:1",
      // The automatic model download at start must stay on this machine.
      ai: { model_download_base: "http://127.0.0.1:1" },
      // No inference server runs in these tests: its port is one nothing listens on.
      concurrency: { inference_port: await freePort() },
    };
    writeFileSync(join(appDir, "config.json"), JSON.stringify(config, null, 2));
    writeFileSync(join(stubDir, "xdg-open"), '#!/bin/sh\necho "$@" >> "$(dirname "$0")/../browser.log"\n');
    chmodSync(join(stubDir, "xdg-open"), 0o755);
    this.env = {
      ...process.env,
      // Its own HOME: the embedding key file is kept under the home folder.
      HOME: homeDir,
      PATH: `${stubDir}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      ...this.options.env,
    };
    await this.launch();
  }

  // Starts the copied binary and waits until it answers; the first start
  // also reads the access address from its log.
  async launch() {
    const appDir = this.appDir;
    const logStart = this.log.length;
    this.process = spawn(join(appDir, "mavlet"), [], {
      cwd: appDir,
      env: this.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.process.once("exit", (code, signal) => resolve({ code, signal })));
    this.process.stdout.on("data", (chunk) => (this.log += chunk));
    const access = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no access URL in the server log:\n${this.log}`)), 30000);
      this.process.stderr.on("data", (chunk) => {
        this.log += chunk;
        const match = /Access: (http:\/\/localhost:(\d+)\?token=([0-9a-f]+))/.exec(this.log.slice(logStart));
        if (match) {
          clearTimeout(timer);
          resolve(match);
        }
      });
      this.exited.then(({ code, signal }) => reject(new Error(`server ended early (${code ?? signal}):\n${this.log}`)));
    });
    const [, url, bound, token] = await access;
    if (this.port !== undefined && Number(bound) !== this.port) throw new Error(`the restarted server took port ${bound}, not ${this.port}`);
    this.accessUrl = url;
    this.port = Number(bound);
    this.token = token;
    this.base = `http://localhost:${this.port}`;
    await this.waitFor(async () => (await fetch(`${this.base}/api/health`).catch(() => null))?.ok, 30000, "health");
  }

  // Stops the server as a signal does and waits for it to end.
  async halt() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill("SIGTERM");
    const timer = setTimeout(() => this.process.kill("SIGKILL"), 15000);
    await this.exited;
    clearTimeout(timer);
  }

  // A request with the token as Bearer header; returns status and parsed body.
  async api(method, path, body) {
    const reply = await fetch(this.base + path, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await reply.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // plain-text replies stay in `text`
    }
    return { status: reply.status, text, json };
  }

  async waitFor(check, timeoutMs, what) {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      if (await check()) return true;
      await new Promise((r) => setTimeout(r, 250));
    }
    if (what) throw new Error(`timed out waiting for ${what}; server log:\n${this.log.slice(-4000)}`);
    return false;
  }

  async stop() {
    if (this.process) await this.halt();
    if (this.ollama && this.ollama.exitCode === null) this.ollama.kill("SIGTERM");
    rmSync(this.root, { recursive: true, force: true });
  }
}
