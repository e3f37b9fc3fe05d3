// The extension's side of native messaging for the agent's tests; README.md lists what it answers.
const hostName = "nl.larkspire.native_messaging";
const wholeMessageLimit = 700000;
const chunkLimit = 500000;

let port = null;
let bridge = null; // The localhost bridge's WebSocket once it authenticated; it then carries every message.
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
  if (bridge) {
    bridge.send(JSON.stringify(message));
    return;
  }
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

// The session's tab, which "start" sets; end_session goes unanswered while its URL holds "quiet".
let sessionTab = null;
let sessionUrl = "";

// The extension's own log: kept in chrome.storage.local (the profile's "Local Extension Settings"), handed over
// and emptied by end_session.
async function note(message) {
  const { log = [] } = await chrome.storage.local.get("log");
  log.push({ timestamp: new Date().toISOString(), level: "info", message });
  await chrome.storage.local.set({ log });
}

async function pageHtml(tabId) {
  const [frame] = await chrome.scripting.executeScript({
    target: { tabId },
    func: () => document.documentElement.outerHTML,
  });
  return frame.result;
}

// The method's result as the reply's data, or {error}.
async function browserCode(request) {
  const { method, args = [] } = request.data || {};
  try {
    switch (method) {
      case "start": {
        const [tabId, windowId] = args;
        await chrome.windows.update(windowId, { focused: true });
        const tab = await chrome.tabs.update(tabId, { active: true });
        sessionTab = tabId;
        sessionUrl = tab.url || "";
        await note(`start ${sessionUrl}`);
        return {};
      }
      case "getPageHtml":
        return await pageHtml(args.length > 0 ? args[0] : sessionTab);
      case "getPageInfo": {
        const tab = await chrome.tabs.get(sessionTab);
        return { url: tab.url, title: tab.title };
      }
      case "echo":
        return args;
      default:
        return { error: `unknown method ${method}` };
    }
  } catch (error) {
    return { error: String(error) };
  }
}

async function handle(message) {
  switch (message.type) {
    case "identify":
      reply(message, "identify", {
        browser: { name: bridge ? "chrome" : "chromium" },
        extensionVersion: chrome.runtime.getManifest().version,
      });
      break;
    case "query_tabs": {
      const patterns = ((message.data && message.data.url_patterns) || []).map((pattern) => new RegExp(pattern));
      const tabs = await chrome.tabs.query({});
      reply(message, "query_tabs_response", tabs
        .filter((tab) => patterns.some((pattern) => pattern.test(tab.url || "")))
        .map((tab) => ({ tabId: tab.id, windowId: tab.windowId, url: tab.url, title: tab.title })));
      break;
    }
    case "browser_code":
      reply(message, "browser_code_response", await browserCode(message));
      break;
    case "end_session": {
      if (sessionUrl.includes("quiet")) break;
      const { log = [] } = await chrome.storage.local.get("log");
      await chrome.storage.local.set({ log: [] });
      sessionTab = null;
      reply(message, "end_session_response", log);
      break;
    }
    case "update_extension":
      reply(message, "update_extension_response", { status: "up_to_date" });
      break;
    default:
      break; // schedule_reconnect and pong need no answer
  }
}

// The localhost bridge, for a browser whose native messaging is blocked: pair.html hands over the port and the
// one-time token; the bridge key that pair_key brings is kept for the next connections.
const extensionLabel = new TextEncoder().encode("ext");
const agentLabel = new TextEncoder().encode("app");

function toHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function fromHex(text) {
  const bytes = new Uint8Array(text.length / 2);
  for (let index = 0; index < bytes.length; ++index) bytes[index] = parseInt(text.substr(index * 2, 2), 16);
  return bytes;
}

async function hmacHex(key, parts) {
  const imported = await crypto.subtle.importKey("raw", key, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const data = new Uint8Array(parts.reduce((length, part) => length + part.length, 0));
  let offset = 0;
  for (const part of parts) {
    data.set(part, offset);
    offset += part.length;
  }
  return toHex(new Uint8Array(await crypto.subtle.sign("HMAC", imported, data)));
}

function connectBridge(bridgePort, secretHex) {
  const socket = new WebSocket(`ws://127.0.0.1:${bridgePort}/`);
  const secret = fromHex(secretHex);
  const extensionNonce = crypto.getRandomValues(new Uint8Array(16));
  let agentNonce = null;
  let authenticated = false;
  socket.onmessage = async (event) => {
    const message = JSON.parse(event.data);
    if (!agentNonce) {
      if (message.type !== "auth_challenge") return socket.close();
      agentNonce = fromHex(message.nonce);
      const portBytes = new Uint8Array([bridgePort & 0xff, bridgePort >> 8]);
      const hmac = await hmacHex(secret, [extensionLabel, portBytes, agentNonce, extensionNonce]);
      socket.send(JSON.stringify({ type: "auth", nonce: toHex(extensionNonce), hmac }));
      return;
    }
    if (!authenticated) {
      const expected = await hmacHex(secret, [agentLabel, extensionNonce, agentNonce]);
      if (message.type !== "auth_ok" || message.mac !== expected) return socket.close();
      authenticated = true;
      bridge = socket;
      return;
    }
    if (message.type === "pair_key") {
      await chrome.storage.local.set({ bridgePort, bridgeKey: message.data.key });
      return;
    }
    handle(message).catch((error) => console.error(error));
  };
  socket.onclose = () => {
    if (bridge === socket) bridge = null;
  };
}

chrome.runtime.onMessage.addListener((request) => {
  if (request && request.type === "pair") connectBridge(Number(request.port), request.token);
});

connect();
