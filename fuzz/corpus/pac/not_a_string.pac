x
var FindProxyForURL = function () { return 42; };
