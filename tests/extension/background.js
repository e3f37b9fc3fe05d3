// The extension's side of native messaging for the agent's tests; README.md lists what it answers.
const hostName = "nl.larkspire.native_messaging";
const wholeMessageLimit = 700000;
const chunkLimit = 500000;

let port = null;
const chunkSets = new Map(); // parent id → {first, total, pieces: Map(index → text)}

function connect() {
  port = chrome.runtime.connectNative(hostName);
  port.onMessage.addListener((message) => {
    const whole = reassemble(message);
    if (whole) handle(whole).catch((error) => console.error(error));
  });
  port.onDisconnect.addListener(() => {
    port = null;
    setTimeout(connect, 1000);
  });
}

function reassemble(message) {
  const data = message && message.data;
  if (!data || typeof data.parent_id !== "string" || !Number.isInteger(data.chunk_index) ||
      !Number.isInteger(data.total_chunks)) {
    return message;
  }
  let set = chunkSets.get(data.parent_id);
  if (!set) {
    set = { first: message, total: data.total_chunks, pieces: new Map() };
    chunkSets.set(data.parent_id, set);
  }
  if (data.chunk_index < 0 || data.chunk_index >= set.total || set.pieces.has(data.chunk_index)) return null;
  set.pieces.set(data.chunk_index, typeof data.chunk_data === "string" ? data.chunk_data : "");
  if (set.pieces.size < set.total) return null;
  chunkSets.delete(data.parent_id);
  let text = "";
  for (let index = 0; index < set.total; ++index) text += set.pieces.get(index);
  return { type: set.first.type, id: data.parent_id, response_to: set.first.response_to, data: JSON.parse(text) };
}

// Pieces of at most `limit` UTF-16 units that never split a surrogate pair.
function cut(text, limit) {
  const pieces = [];
  let start = 0;
  while (text.length - start > limit) {
    let end = start + limit;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) --end;
    pieces.push(text.slice(start, end));
    start = end;
  }
  pieces.push(text.slice(start));
  return pieces;
}

function send(message) {
  if (!port) return;
  if (JSON.stringify(message).length <= wholeMessageLimit) {
    port.postMessage(message);
    return;
  }
  const pieces = cut(JSON.stringify(message.data), chunkLimit);
  pieces.forEach((piece, index) => {
    port.postMessage({
      type: message.type,
      id: crypto.randomUUID(),
      data: { parent_id: message.id, chunk_index: index, total_chunks: pieces.length, chunk_data: piece },
    });
  });
}

function reply(request, type, data) {
  send({ type, id: request.id, data });
}

async function browserCode(request) {
  const { method, args } = request.data || {};
  try {
    if (method === "getPageHtml") {
      const [frame] = await chrome.scripting.executeScript({
        target: { tabId: args[0] },
        func: () => document.documentElement.outerHTML,
      });
      return { result: frame.result };
    }
    if (method === "echo") return { result: args };
    return { error: `unknown method ${method}` };
  } catch (error) {
    return { error: String(error) };
  }
}

async function handle(message) {
  switch (message.type) {
    case "identify":
      reply(message, "identify", {
        browser: { name: "chromium" },
        extensionVersion: chrome.runtime.getManifest().version,
      });
      break;
    case "query_tabs": {
      const patterns = ((message.data && message.data.url_patterns) || []).map((pattern) => new RegExp(pattern));
      const tabs = await chrome.tabs.query({});
      reply(message, "query_tabs_response", tabs
        .filter((tab) => patterns.some((pattern) => pattern.test(tab.url || "")))
        .map((tab) => ({ id: tab.id, windowId: tab.windowId, url: tab.url, title: tab.title, active: tab.active })));
      break;
    }
    case "browser_code":
      reply(message, "browser_code_response", await browserCode(message));
      break;
    case "end_session":
      reply(message, "end_session_response", []);
      break;
    case "update_extension":
      reply(message, "update_extension_response", { status: "up_to_date" });
      break;
    default:
      break; // schedule_reconnect and pong need no answer
  }
}

connect();
