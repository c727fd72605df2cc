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
