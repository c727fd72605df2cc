// Downloads of files the server makes on request (POST replies and GETs that
// may fail): fetched as a blob so an error reply is shown in words instead of
// being saved as a file.
import { openReply } from "./api";

function fileNameOf(reply: Response, fallback: string): string {
  const disposition = reply.headers.get("Content-Disposition") ?? "";
  const match = /filename="([^"]+)"/.exec(disposition);
  return match ? match[1] : fallback;
}

export async function download(method: "GET" | "POST", path: string, fallbackName: string, body?: unknown): Promise<string> {
  const reply = await openReply(path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const blob = await reply.blob();
  const name = fileNameOf(reply, fallbackName);
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 60000);
  return name;
}
