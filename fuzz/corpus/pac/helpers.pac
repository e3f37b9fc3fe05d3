www.example.com
function FindProxyForURL(url, host) {
  if (shExpMatch(url, "http://*.example.com/*") && isInNet(dnsResolve(host) || "10.0.0.1", "10.0.0.0", "255.0.0.0"))
    return "PROXY a:1";
  if (isResolvable(host) || localHostOrDomainIs(host, "www.example.com")) return "DIRECT";
  if (weekdayRange("MON", "FRI") && timeRange(8, 18) && dateRange("JAN", "DEC")) return "PROXY b:2";
  return "SOCKS c:3; DIRECT" + dnsDomainLevels(host) + myIpAddress();
}
