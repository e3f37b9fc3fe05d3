// Hands the bridge's port and one-time token of the URL fragment (#port=…&token=…) to the service worker.
const fragment = new URLSearchParams(location.hash.slice(1));
chrome.runtime.sendMessage({ type: "pair", port: fragment.get("port"), token: fragment.get("token") });
