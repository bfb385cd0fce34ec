// The official openai Node client against a local proxy, for the tests.
//
//   node client.mjs BASE_URL MODEL whole|stream PROMPT
//
// Prints one JSON line per event on standard output, each written at once:
//   {"event":"chunk","content":"..."}               one per streamed chunk, as it arrives
//   {"event":"done","text":"...","usage":{...}}     the whole answer's text (usage or null)
//   {"event":"error","message":"...","status":502}  and exit code 1
import { writeSync } from "node:fs";
import OpenAI from "openai";

function emit(object) {
  writeSync(1, JSON.stringify(object) + "\n");
}

async function run(baseURL, model, mode, prompt) {
  const client = new OpenAI({ baseURL, apiKey: "test-key", maxRetries: 0, timeout: 30_000 });
  const request = { model, messages: [{ role: "user", content: prompt }] };
  if (mode === "whole") {
    const answer = await client.chat.completions.create(request);
    emit({ event: "done", text: answer.choices[0]?.message?.content ?? "", usage: answer.usage ?? null });
    return;
  }
  const stream = await client.chat.completions.create({ ...request, stream: true });
  let text = "";
  let usage = null;
  for await (const chunk of stream) {
    const content = chunk.choices?.[0]?.delta?.content ?? "";
    text += content;
    if (chunk.usage) usage = chunk.usage;
    emit({ event: "chunk", content });
  }
  emit({ event: "done", text, usage });
}

const [baseURL, model, mode, prompt] = process.argv.slice(2);
if (!baseURL || !model || (mode !== "whole" && mode !== "stream") || prompt === undefined) {
  emit({ event: "error", message: "usage: client.mjs BASE_URL MODEL whole|stream PROMPT" });
  process.exit(2);
}
try {
  await run(baseURL, model, mode, prompt);
} catch (error) {
  emit({ event: "error", message: String(error?.message ?? error), status: error?.status ?? null });
  process.exit(1);
}
