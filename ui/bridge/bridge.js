// The agent's side of its own pages: injected as a user script into the program's pages only, before their
// scripts run. Plain JavaScript without a build step; the pages reach it through src/bridge.ts.
//
//   window.__larkspire.invoke(name, args)     -> Promise of the command's JSON reply; a refused call
//                                                rejects with the refusal's text
//   window.__larkspire.listen(event, handler) -> function that removes the handler
//   window.__larkspire.dispatch(event, payload) the agent delivers an event (payload: a JSON value)
(function () {
    "use strict";
    if (window.__larkspire) return;

    var listeners = new Map();

    function refusalText(reason) {
        if (typeof reason === "string") return reason;
        if (reason && typeof reason.message === "string") return reason.message;
        return String(reason);
    }

    function invoke(name, args) {
        var handlers = window.webkit && window.webkit.messageHandlers;
        var handler = handlers && handlers.larkspire;
        if (!handler) return Promise.reject("No connection to the app");
        var message = { command: String(name), args: args === undefined ? {} : args };
        var reply;
        try {
            reply = handler.postMessage(message);
        } catch (error) {
            return Promise.reject(refusalText(error));
        }
        return Promise.resolve(reply).then(
            function (answer) {
                // The agent may hand the reply over as its JSON text.
                if (typeof answer === "string") {
                    try {
                        answer = JSON.parse(answer);
                    } catch (error) {
                        throw "Unreadable reply to " + name;
                    }
                }
                if (answer && typeof answer === "object") {
                    if (typeof answer.error === "string") throw answer.error;
                    if ("ok" in answer) return answer.ok === undefined ? null : answer.ok;
                }
                throw "Unexpected reply to " + name;
            },
            function (error) {
                throw refusalText(error);
            }
        );
    }

    function listen(event, handler) {
        var set = listeners.get(event);
        if (!set) {
            set = new Set();
            listeners.set(event, set);
        }
        // A wrapper per registration, so that the same handler listened twice is removed once per call.
        var entry = function (payload) {
            handler(payload);
        };
        set.add(entry);
        return function () {
            set.delete(entry);
        };
    }

    function dispatch(event, payload) {
        var set = listeners.get(event);
        if (!set) return;
        Array.from(set).forEach(function (entry) {
            try {
                entry(payload === undefined ? null : payload);
            } catch (error) {
                // One failing page handler must not keep the event from the others.
                console.error("Handler of " + event + " failed:", error);
            }
        });
    }

    Object.defineProperty(window, "__larkspire", {
        value: Object.freeze({ invoke: invoke, listen: listen, dispatch: dispatch }),
        writable: false,
        configurable: false,
        enumerable: false,
    });
})();
