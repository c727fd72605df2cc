// The AI actions run on peers that Mavlet does not bring along. When one is
// missing, the UI says which, and how to put it in place, instead of the
// server's bare "internal server error".
import { ApiError, errorText } from "./api";
import type { QualityBatch } from "./imageAnalysis";

export const INFERENCE_SERVER = "the AI inference server";

export const INFERENCE_SERVER_SETUP =
  "Mavlet starts it when it starts, from the Python script ai_server.py in the bin folder beside the Mavlet program. " +
  "Put the script there, install the Python packages it needs on the Analysis page (opencv-python or mediapipe for faces, " +
  "opencv-python for quality), and start Mavlet again.";

// The routes over the inference server answer 500 when it cannot be reached
// (a 503 names a package it lacks, in the server's own words).
export function inferenceFailureText(err: unknown, action: string): string {
  if (err instanceof ApiError && err.status === 500)
    return `${action} needs ${INFERENCE_SERVER}, which did not answer: it is not running. ${INFERENCE_SERVER_SETUP}`;
  return errorText(err);
}

// The batch rating counts a photo as failed when the inference server does
// not answer for it; when every one failed, that is the reason.
export function qualityBatchText(done: QualityBatch): string {
  const failed = done.failed ?? 0;
  if (done.error) return `Stopped: ${done.error}. ${done.assessed} rated.`;
  if (done.assessed === 0 && failed > 0)
    return `None of the ${failed} photos could be rated: ${INFERENCE_SERVER} did not answer, so it is not running. ${INFERENCE_SERVER_SETUP}`;
  if (done.assessed === 0 && failed === 0) return "0 rated, 0 failed. Every photo has a score.";
  return `${done.assessed} rated, ${failed} failed.`;
}

// Which peers answer, as GET /api/ai/peers tells.
export interface Peers {
  inference_server: boolean;
  ollama: boolean;
  whisper: boolean;
}

export type Peer = keyof Peers;

export const PEER_NAMES: Record<Peer, string> = {
  inference_server: "the AI inference server",
  ollama: "Ollama",
  whisper: "whisper.cpp",
};

export const PEER_SETUP: Record<Peer, string> = {
  inference_server: INFERENCE_SERVER_SETUP,
  ollama: "Install Ollama, start it and pull a vision model (for example: ollama pull llava); Mavlet asks it at the address of the setting ollama_url.",
  whisper:
    "Put the whisper.cpp program at bin/whisper-cpp beside the Mavlet program and a ggml model such as whisper-small.bin in the models folder of the data folder, then start Mavlet again.",
};

// What a page runs on each peer, in a phrase that follows "without it, ".
export type PeerNeeds = Partial<Record<Peer, string>>;

export interface MissingPeer {
  peer: Peer;
  name: string;
  consequence: string;
  setup: string;
}

// The peers a page needs that do not answer, in a fixed order.
export function missingPeers(peers: Peers, needs: PeerNeeds): MissingPeer[] {
  return (Object.keys(PEER_NAMES) as Peer[])
    .filter((peer) => needs[peer] !== undefined && !peers[peer])
    .map((peer) => ({ peer, name: PEER_NAMES[peer], consequence: needs[peer] ?? "", setup: PEER_SETUP[peer] }));
}

// "Ollama", "Ollama and whisper.cpp", "a, b and c".
export function peerList(names: string[]): string {
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}
