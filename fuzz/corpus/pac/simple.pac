intranet.internal
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".internal")) return "DIRECT";
  return "PROXY proxy.example:3128; DIRECT";
}
