// The script prelude: the globals that every script of an execution sees. The agent evaluates this text as a
// strict global script in each script's fresh context, right after it defined the host function __host there.
// The function below takes __host into its closure, and the global is deleted once it returns, so a script reaches
// the agent only through these wrappers. Each wrapper turns its arguments into one host call: the operation's
// name and the JSON text of the argument list; the reply is {"value": …}, {} or {"error": {message, type}}.
//
// The platform word is filled in by the agent when it loads this text.
(function (host) {
    "use strict";

    // Captured first, so that a script replacing them cannot change what reaches the host.
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const freeze = Object.freeze;
    const hasOwn = (object, name) => Object.prototype.hasOwnProperty.call(object, name);
    const platform = "@PLATFORM_WORD@";

    // Error classes. The agent takes an error's kind from its name, so each class names itself.
    function errorClass(name, Base) {
        const made = { [name]: class extends Base {} }[name];
        Object.defineProperty(made.prototype, "name", { value: name, writable: true, configurable: true });
        return made;
    }
    const UserError = errorClass("UserError", Error);
    const ExecutionStopped = errorClass("ExecutionStopped", UserError);
    const InternalError = errorClass("InternalError", Error);
    // Thrown by a script to end the execution early without an error; the host never sends it.
    const ExecInterrupt = errorClass("ExecInterrupt", Error);

    const replyClasses = { UserError, ExecutionStopped, InternalError, TypeError };

    // One host call. Undefined arguments travel as null (the JSON writer's rule for list elements).
    function call(name, ...args) {
        const reply = parse(host(name, stringify(args)));
        if (reply.error !== undefined) {
            const type = reply.error.type;
            const ErrorClass = typeof type === "string" && hasOwn(replyClasses, type) ? replyClasses[type] : InternalError;
            throw new ErrorClass(reply.error.message);
        }
        return reply.value;
    }

    // Options the script may leave out are sent as an empty object; other absent arguments as null.
    const options = (value) => (value === undefined ? {} : value);
    const orNull = (value) => (value === undefined || value === null ? null : value);

    // Seconds of execution time, paused time not counted.
    const now = () => call("now");

    const OS = freeze({ WINDOWS: "WINDOWS", MACOS: "MACOS", [platform]: platform });
    const MouseButton = freeze({ PRIMARY: "PRIMARY", MIDDLE: "MIDDLE", SECONDARY: "SECONDARY" });
    const PressMethod = freeze({ DOWNUP: "DOWNUP", UP: "UP", DOWN: "DOWN" });
    const Re = freeze({
        IS: "equals",
        CONTAINS: "contains",
        STARTSWITH: "starts with",
        ENDSWITH: "ends with",
        NOTIS: "does not equal",
        NOTCONTAINS: "does not contain",
        NOTSTARTSWITH: "does not start with",
        NOTENDSWITH: "does not end with",
        MATCH: "matches regex",
        NOTMATCH: "does not match regex",
    });
    const OPTIONAL_TEXT = freeze({ type: freeze(["string", "undefined"]), allowMissing: true });
    const OPTIONAL_BOOLEAN = freeze({ type: freeze(["boolean", "undefined"]), allowMissing: true });

    // Logging. The stack of an Error made here lets the host find the calling script's line: the prelude's own
    // frames carry the file name "eval_script", which the host skips.
    function callerStack() {
        const stack = new Error().stack;
        return typeof stack === "string" ? stack : "";
    }

    function messageText(message) {
        if (typeof message === "string")
            return message;
        if (message instanceof Error) {
            const text = String(message);
            const stack = typeof message.stack === "string" ? message.stack.trimEnd() : "";
            return stack ? `${text}\n${stack}` : text;
        }
        if (message !== null && typeof message === "object") {
            try {
                const json = stringify(message);
                if (json !== undefined)
                    return json;
            } catch (unwritable) {
                // A circular object, or one with a BigInt: its string form instead.
            }
        }
        return String(message);
    }

    const logAt = (level, message) => {
        call("log", level, messageText(message), callerStack());
    };
    const log = freeze({
        debug: (message) => logAt("debug", message),
        info: (message) => logAt("info", message),
        warning: (message) => logAt("warning", message),
        error: (message) => logAt("error", message),
        at: (level, message) => logAt(level, message),
        deduplicated: (level, message, dedupOptions) => {
            call("logDeduplicated", level, messageText(message), options(dedupOptions), callerStack());
        },
    });

    // LoopTimer: lets a loop's callback pause, restart or lengthen the loop's time-out. Its state is private to
    // the prelude: only `loop` sets the end time and applies the requests.
    const timerStates = new WeakMap();
    function freshRequests(state) {
        state.paused = 0; // Seconds of ended pauses not yet applied.
        state.pauseStart = undefined;
        state.restart = false;
        state.extra = 0;
        state.timeout = undefined;
    }
    class LoopTimer {
        constructor() {
            const state = { end: 0 };
            freshRequests(state);
            timerStates.set(this, state);
        }
        pause() {
            const state = timerStates.get(this);
            if (state.pauseStart === undefined)
                state.pauseStart = now();
        }
        resume() {
            const state = timerStates.get(this);
            if (state.pauseStart !== undefined) {
                state.paused += now() - state.pauseStart;
                state.pauseStart = undefined;
            }
        }
        whilePaused(callback) {
            this.pause();
            try {
                return callback();
            } finally {
                this.resume();
            }
        }
        restart() {
            timerStates.get(this).restart = true;
        }
        extend(seconds) {
            timerStates.get(this).extra += seconds;
        }
        setTimeout(seconds) {
            timerStates.get(this).timeout = seconds;
        }
        // Seconds until the end that the loop set before the current callback call.
        remaining() {
            return timerStates.get(this).end - now();
        }
        reset() {
            freshRequests(timerStates.get(this));
        }
    }
    function setTimerEnd(timer, end) {
        timerStates.get(timer).end = end;
    }
    function applyTimerRequests(timer, start, end, timeout) {
        const state = timerStates.get(timer);
        const current = now();
        let pause = state.paused;
        state.paused = 0;
        if (state.pauseStart !== undefined) {
            pause += current - state.pauseStart;
            state.pauseStart = current;
        }
        if (state.restart) {
            state.restart = false;
            start = current;
            end = start + timeout;
        } else {
            start += pause;
            end += pause;
        }
        if (state.timeout !== undefined) {
            timeout = state.timeout;
            state.timeout = undefined;
            end = start + timeout;
        }
        end += state.extra;
        state.extra = 0;
        return [start, end, timeout];
    }

    // Calls the callback until it returns true or the time-out (seconds of execution time) has passed; the
    // callback always runs at least once.
    function loop(timeout, callback, loopOptions) {
        const { iterationMinimumSeconds = 0.1, iterationDelaySeconds = 0, loopTimer } = loopOptions ?? {};
        log.info(`Starting loop for ${timeout} seconds (minimum=${iterationMinimumSeconds}, delay=${iterationDelaySeconds})`);
        const wallStart = now();
        let start = wallStart;
        let end = start + timeout;
        let result = false;
        for (;;) {
            call("checkpoint");
            if (loopTimer)
                setTimerEnd(loopTimer, end);
            const iterationStart = now();
            const answer = callback();
            if (typeof answer !== "boolean") {
                const kind = answer === null ? "null" : typeof answer;
                throw new TypeError(`loop: the callback must return true or false, not ${kind}`);
            }
            if (answer) {
                result = true;
                break;
            }
            if (loopTimer)
                [start, end, timeout] = applyTimerRequests(loopTimer, start, end, timeout);
            const sleep = Math.max(iterationDelaySeconds, iterationMinimumSeconds - (now() - iterationStart), 0);
            if (end - now() - sleep < 0)
                break;
            if (sleep > 0)
                call("wait", sleep);
        }
        log.debug(`Loop completed after ${(now() - wallStart).toFixed(2)} seconds. Result: ${result}`);
        return result;
    }

    const removeDiacritics = (value) =>
        value === undefined || value === null || value === "" ? "" : String(value).normalize("NFD").replace(/\p{Mn}/gu, "");

    // Window titles.
    const conditions = new Set(Object.values(Re));
    const isRegexCondition = (condition) => condition === Re.MATCH || condition === Re.NOTMATCH;

    // The text to compare a title with, after the checks that every title function shares.
    function checkTitleText(text, condition, ignoreCase) {
        const isRegex = text instanceof RegExp;
        if (isRegex ? text.source === "" || text.source === "(?:)" : text === undefined || text === null || text === "")
            throw new TypeError("Missing text");
        if (!conditions.has(condition))
            throw new TypeError("Invalid condition");
        if (isRegex && !isRegexCondition(condition))
            throw new TypeError("text is regex, but condition is not MATCH or NOTMATCH");
        if (!isRegex && isRegexCondition(condition))
            throw new TypeError("Condition is MATCH or NOTMATCH, but text is not regex");
        if (isRegexCondition(condition) && ignoreCase)
            throw new TypeError("Condition is MATCH or NOTMATCH, but ignoreCase is true");
        return ignoreCase && typeof text === "string" ? text.toLowerCase() : text;
    }

    function titleMatches(title, text, condition, ignoreCase) {
        if (typeof title !== "string" || title === "")
            return false;
        const subject = ignoreCase ? title.toLowerCase() : title;
        if (isRegexCondition(condition)) {
            // search() ignores a global expression's lastIndex, so repeated checks agree.
            const found = subject.search(text) !== -1;
            return condition === Re.MATCH ? found : !found;
        }
        const compared = String(text);
        switch (condition) {
        case Re.IS: return subject === compared;
        case Re.CONTAINS: return subject.includes(compared);
        case Re.STARTSWITH: return subject.startsWith(compared);
        case Re.ENDSWITH: return subject.endsWith(compared);
        case Re.NOTIS: return subject !== compared;
        case Re.NOTCONTAINS: return !subject.includes(compared);
        case Re.NOTSTARTSWITH: return !subject.startsWith(compared);
        case Re.NOTENDSWITH: return !subject.endsWith(compared);
        default: return false;
        }
    }

    function titleCheck(text, checkOptions) {
        const { timeout = 0, condition = Re.STARTSWITH, ignoreCase = false } = checkOptions ?? {};
        const compared = checkTitleText(text, condition, ignoreCase);
        log.info(`Check if window title ${condition} '${text}' for ${timeout} seconds`);
        const check = () => titleMatches(call("windowTitle"), compared, condition, ignoreCase);
        let result = check();
        if (!result && timeout > 0) {
            call("wait", 0.1);
            result = loop(timeout, check, { iterationMinimumSeconds: 0.1 });
        }
        log.info(`Window title ${condition} '${text}': ${result}`);
        return result;
    }

    function titleAssert(text, assertOptions) {
        const { timeout = 5, condition = Re.STARTSWITH, ignoreCase = false, editDefaultArea = true } = assertOptions ?? {};
        if (!titleCheck(text, { timeout, condition, ignoreCase }))
            throw new InternalError(`Kan scherm '${text}' niet vinden`);
        if (editDefaultArea)
            call("windowSetDefaultArea");
    }

    function openWindow(text, openOptions) {
        const { condition = Re.STARTSWITH, ignoreCase = false, allowMissing = false } = openOptions ?? {};
        const compared = checkTitleText(text, condition, ignoreCase);
        log.info(`Open window '${text}' condition='${condition}' ignoreCase=${ignoreCase} allowMissing=${allowMissing}`);
        const windows = (call("windowList") ?? []).filter((found) => titleMatches(found.title, compared, condition, ignoreCase));
        if (windows.length === 0) {
            if (!allowMissing)
                throw new UserError(`${text} moet geopend zijn`);
            log.info(`Window ${text} not found`);
            return false;
        }
        if (windows.length > 1)
            log.info(`Found ${windows.length} windows matching '${text}', using '${windows[0].title}' of '${windows[0].app}'`);
        call("windowActivate", windows[0].id);
        return true;
    }

    // Only the positive conditions: a negated one would also match the agent's own main window.
    const moveAsideConditions = [Re.IS, Re.CONTAINS, Re.STARTSWITH, Re.ENDSWITH];
    function moveAside(text, moveOptions) {
        const { condition = Re.STARTSWITH, ignoreCase = false } = moveOptions ?? {};
        if (typeof text !== "string")
            throw new TypeError("window.moveAside: text must be a string");
        if (!moveAsideConditions.includes(condition))
            throw new TypeError("window.moveAside: condition must be IS, CONTAINS, STARTSWITH or ENDSWITH");
        const compared = checkTitleText(text, condition, ignoreCase);
        log.info(`Move windows aside with title '${text}' condition='${condition}' ignoreCase=${ignoreCase}`);
        return call("windowMoveAside", compared, condition, ignoreCase);
    }

    const window = freeze({
        title: () => call("windowTitle"),
        titleCheck,
        titleAssert,
        open: openWindow,
        clearTargetApp: () => call("windowClearTargetApp"),
        moveAside,
        clearMoveAside: () => call("windowClearMoveAside"),
        maximize: () => call("windowMaximize"),
        box: () => call("windowBox"),
        logDetails: () => call("windowLogDetails"),
    });

    const clipboard = freeze({
        copy: (copyOptions) => call("clipboardCopy", options(copyOptions)),
        get: (getOptions) => call("clipboardGet", options(getOptions)),
        expectCopy: () => {
            call("clipboardExpectCopy");
        },
        set: (text) => {
            call("clipboardSet", orNull(text));
        },
        paste: (text) => {
            call("clipboardPaste", orNull(text));
        },
    });

    // move(x, y, options) or move(position, options).
    function pointer(args) {
        if (typeof args[0] === "number")
            return [[args[0], args[1]], options(args[2])];
        return [orNull(args[0]), options(args[1])];
    }

    // input and config send `type` always as a list: one name becomes a list of one, a list is flattened once.
    function typeAsList(value) {
        return Array.isArray(value) ? value.flat() : [value];
    }
    function inputOptions(given) {
        if (given === undefined)
            return {};
        if (given === null || typeof given !== "object")
            return given;
        if (Array.isArray(given)) {
            const copy = given.slice();
            if (copy[0] !== undefined && copy[0] !== null)
                copy[0] = typeAsList(copy[0]);
            return copy;
        }
        const copy = { ...given };
        if (copy.type !== undefined && copy.type !== null)
            copy.type = typeAsList(copy.type);
        return copy;
    }

    // The browser element API: queries and element actions in the execution's browser tab, on top of the
    // host operations browserStart, browserCode and browserPageHtml.
    const TextType = freeze({ TEXT: "text", INNER_TEXT: "innerText" });
    const filterMembers = [
        ["hidden", "hidden"],
        ["insideViewPartly", "inside_view_partly"],
        ["insideViewFully", "inside_view_fully"],
        ["isTopElement", "is_top_element"],
    ];

    class ElementFilter {
        constructor(filterOptions) {
            const given = filterOptions ?? {};
            for (const [name] of filterMembers) {
                if (given[name] !== undefined)
                    this[name] = given[name];
            }
        }
        static notHidden() {
            return new ElementFilter({ hidden: false });
        }
        static inViewport(fully = true) {
            return new ElementFilter(fully ? { insideViewFully: true } : { insideViewPartly: true });
        }
    }

    function filterForExtension(filter) {
        if (filter === undefined || filter === null)
            return null;
        const sent = {};
        let any = false;
        for (const [name, sentName] of filterMembers) {
            const value = filter[name];
            if (value !== undefined && value !== null) {
                sent[sentName] = value;
                any = true;
            }
        }
        return any ? sent : null;
    }

    // A number is sent as its text; anything else as it is, so that a missing value never becomes "undefined".
    const textForExtension = (value) => (typeof value === "number" ? String(value) : value);
    const browserCode = (method, args, timeout) => call("browserCode", method, args, orNull(timeout));

    const elementMembers = ["elementId", "tagName", "id", "className", "text", "innerText", "html", "value", "href",
        "src", "hidden", "insideViewPartly", "insideViewFully", "isTopElement", "disabled", "checked",
        "validationMessage"];

    class BrowserElement {
        constructor(data) {
            const given = data ?? {};
            for (const name of elementMembers)
                this[name] = given[name];
            const box = given.dimensions;
            this.dimensions = box === undefined || box === null ? undefined : {
                x: box.x,
                y: box.y,
                width: box.width,
                height: box.height,
                centerX: box.x + box.width / 2,
                centerY: box.y + box.height / 2,
            };
        }
        #act(method, ...args) {
            return browserCode(method, [this.elementId, ...args]);
        }
        click() { return new BrowserElement(this.#act("click")); }
        rightClick() { return new BrowserElement(this.#act("rightClick")); }
        doubleClick() { return new BrowserElement(this.#act("doubleClick")); }
        hover() { return new BrowserElement(this.#act("hover")); }
        focus() { return new BrowserElement(this.#act("focus")); }
        blur() { return new BrowserElement(this.#act("blur")); }
        scrollIntoView() { return new BrowserElement(this.#act("scrollIntoView")); }
        setValue(value) { return new BrowserElement(this.#act("setValue", textForExtension(value))); }
        setTextContent(text) { return new BrowserElement(this.#act("setTextContent", textForExtension(text))); }
        setChecked(checked) { return new BrowserElement(this.#act("setChecked", checked)); }
        upload(files) { return new BrowserElement(this.#act("upload", Array.isArray(files) ? files : [files])); }
        getAttribute(name) {
            const answer = this.#act("getAttribute", name);
            return answer === null ? undefined : answer;
        }
        getValue() { return this.#act("getValue"); }
        submit() {
            const answer = this.#act("submit") ?? {};
            return {
                submitted: answer.submitted,
                invalidFields: (answer.invalidFields ?? []).map((field) => new BrowserElement(field)),
            };
        }
        #relative(method, what, relativeOptions) {
            const { allowMissing = false, filter } = relativeOptions ?? {};
            const answer = this.#act(method, filterForExtension(filter));
            if (answer !== undefined && answer !== null)
                return new BrowserElement(answer);
            if (allowMissing)
                return undefined;
            throw new InternalError(`${what} not found`);
        }
        parent(relativeOptions) { return this.#relative("parent", "Parent", relativeOptions); }
        previousSibling(relativeOptions) { return this.#relative("previousSibling", "Previous sibling", relativeOptions); }
        nextSibling(relativeOptions) { return this.#relative("nextSibling", "Next sibling", relativeOptions); }
        children(filter) { return collectionOf(this.#act("children", filterForExtension(filter))); }
        querySelector(selector, queryOptions) { return querySelector(selector, { ...queryOptions, root: this }); }
        querySelectorAll(selector, queryOptions) { return querySelectorAll(selector, { ...queryOptions, root: this }); }
        queryText(text, selector, queryOptions) { return queryText(text, selector, { ...queryOptions, root: this }); }
        queryTextAll(text, selector, queryOptions) { return queryTextAll(text, selector, { ...queryOptions, root: this }); }
        toString() {
            const text = typeof this.text === "string" && this.text.length > 100 ? `${this.text.slice(0, 100)}...` : this.text;
            return `BrowserElement(id=${this.id}, tagName=${this.tagName}, text='${text}')`;
        }
    }

    class BrowserElementCollection extends Array {
        first() { return this[0]; }
        last() { return this[this.length - 1]; }
        where(fields) {
            const wanted = Object.entries(fields ?? {});
            return this.filter((element) => wanted.every(([name, value]) => element[name] === value));
        }
    }

    function collectionOf(answer) {
        const collection = new BrowserElementCollection();
        for (const data of answer ?? [])
            collection.push(new BrowserElement(data));
        return collection;
    }

    // Descriptions of queries whose hidden elements were logged, once each for the life of this context.
    const loggedHiddenQueries = new Set();
    function noteHidden(found, filter, description) {
        if (filter !== undefined && filter !== null && typeof filter.hidden === "boolean")
            return;
        const hidden = found.filter((data) => data && data.hidden === true).length;
        if (hidden === 0 || loggedHiddenQueries.has(description))
            return;
        loggedHiddenQueries.add(description);
        log.debug(`Hidden element returned by query (${hidden} of ${found.length}, set filter.hidden to silence): ${description}`);
    }

    const rootOf = (root) => (root === undefined || root === null ? null : root.elementId);

    function selectorMatches(selector, filter, root) {
        const found = browserCode("querySelectorAll", [rootOf(root), selector, filterForExtension(filter)]) ?? [];
        noteHidden(found, filter, `selector: ${selector}`);
        return found;
    }

    function textOptionsOf(selector, given) {
        const { regex = false, caseSensitive = true, includesText = false, textType = TextType.INNER_TEXT } = given;
        if (regex && includesText)
            throw new TypeError("Cannot use regex with includesText");
        return { selector, regex, caseSensitive, includesText, textType };
    }

    function textMatches(text, selector, textOptions, filter, root) {
        const found = browserCode("queryText",
            [rootOf(root), textForExtension(text), textOptions, filterForExtension(filter)]) ?? [];
        noteHidden(found, filter, `text: ${text}, selector: ${selector}`);
        return found;
    }

    // Fetches until exactly one element matches or the time-out (seconds of execution time) has passed.
    function findOne(fetch, allowMissing, description, timeout, onNone) {
        const start = now();
        for (;;) {
            call("checkpoint");
            const found = fetch();
            if (found.length === 1)
                return new BrowserElement(found[0]);
            if (timeout > 0 && now() - start < timeout) {
                call("wait", 0.1);
                continue;
            }
            if (found.length > 1)
                throw new InternalError(`Multiple elements found for ${description}`);
            if (onNone)
                onNone();
            if (!allowMissing)
                throw new InternalError(`Element not found for ${description}`);
            return undefined;
        }
    }

    function querySelector(selector, queryOptions) {
        const { allowMissing = false, timeout = 5, filter, root } = queryOptions ?? {};
        return findOne(() => selectorMatches(selector, filter, root), allowMissing, `selector: ${selector}`, timeout);
    }

    function querySelectorAll(selector, queryOptions) {
        const { filter, root } = queryOptions ?? {};
        return collectionOf(selectorMatches(selector, filter, root));
    }

    function queryText(text, selector, queryOptions) {
        const given = queryOptions ?? {};
        const { allowMissing = false, timeout = 5, filter, root } = given;
        const textOptions = textOptionsOf(selector, given);
        // What the selector alone finds shows in the logs why the text did not match.
        return findOne(() => textMatches(text, selector, textOptions, filter, root), allowMissing, `text: ${text}`,
            timeout, () => selectorMatches(selector, filter, root));
    }

    function queryTextAll(text, selector, queryOptions) {
        const given = queryOptions ?? {};
        const { filter, root } = given;
        const found = textMatches(text, selector, textOptionsOf(selector, given), filter, root);
        if (found.length === 0)
            selectorMatches(selector, filter, root);
        return collectionOf(found);
    }

    function getPageInfo(timeout = 5) {
        return browserCode("getPageInfo", [], timeout);
    }

    const browser = freeze({
        ElementFilter,
        TextType,
        BrowserElement,
        BrowserElementCollection,
        querySelector,
        querySelectorAll,
        queryText,
        queryTextAll,
        getPageHtml: (htmlOptions) => call("browserPageHtml", options(htmlOptions)),
        getPageInfo,
        getUrl: (timeout) => getPageInfo(timeout).url,
        getTitle: (timeout) => getPageInfo(timeout).title,
    });

    function browserStart(startOptions) {
        const given = options(startOptions);
        if (given === null || typeof given.installActiveWindow !== "function") {
            call("browserStart", given);
            return;
        }
        const { installActiveWindow, ...rest } = given;
        if (call("browserStart", rest, "connectedBrowsers") === true)
            return;
        log.debug("installActiveWindow is a function, calling it");
        installActiveWindow();
        call("browserStart", { ...rest, installActiveWindow: true }, "otherBrowsers");
    }

    const CMDCTRL = call("cmdctrl");

    Object.assign(globalThis, {
        UserError,
        ExecutionStopped,
        InternalError,
        ExecInterrupt,
        OS,
        MouseButton,
        PressMethod,
        Re,
        OPTIONAL_TEXT,
        OPTIONAL_BOOLEAN,
        CMDCTRL,
        log,
        loop,
        LoopTimer,
        removeDiacritics,
        window,
        clipboard,
        browser,
        browserStart,
        TextType,
        ElementFilter,
        BrowserElement,
        BrowserElementCollection,
        imgLocate: (needles, locateOptions) => call("imgLocate", needles, options(locateOptions)),
        imgLocateAll: (needles, locateOptions) => call("imgLocateAll", needles, options(locateOptions)),
        imgLocateVision: (text, visionOptions) => call("imgLocateVision", text, options(visionOptions)),
        imgLocateVisionAll: (text, visionOptions) => call("imgLocateVisionAll", text, options(visionOptions)),
        createScreenshot: (area, screenshotOptions) => call("createScreenshot", orNull(area), options(screenshotOptions)),
        pixel: (position) => call("pixel", position),
        move: (...args) => call("move", ...pointer(args)),
        click: (...args) => call("click", ...pointer(args)),
        drag: (...args) => call("drag", ...pointer(args)),
        scroll: (clicks) => call("scroll", orNull(clicks)),
        position: () => call("position"),
        write: (text, writeOptions) => call("write", orNull(text), options(writeOptions)),
        press: (keys, pressOptions) => call("press", keys, options(pressOptions)),
        hotkey: (keys) => call("hotkey", keys),
        input: (key, given) => call("input", key, inputOptions(given)),
        config: (key, given) => call("config", key, inputOptions(given)),
        output: (key, value, outputOptions) => {
            call("output", key, orNull(value), options(outputOptions));
        },
        message: (text, messageOptions) => {
            call("message", text, options(messageOptions));
        },
        checklist: (key, status, note) => {
            call("checklist", key, status, orNull(note));
        },
        progress: (text) => {
            call("progress", text);
        },
        fail: (message) => {
            throw new UserError(message === undefined ? "Manual failure" : message);
        },
        sleep: (seconds) => {
            call("sleep", seconds);
        },
        credential: (name, part, credentialOptions) => call("credential", name, part, options(credentialOptions)),
        credentialEmailStart: (name, part, timeoutOptions) =>
            call("credentialEmailStart", name, part, options(timeoutOptions)),
        credentialEmailCode: (name, part, timeoutOptions) =>
            call("credentialEmailCode", name, part, options(timeoutOptions)),
        createTmpFile: (base64, extension, fileOptions) => call("createTmpFile", base64, extension, options(fileOptions)),
        whichOs: () => call("whichOs"),
        setDefaultArea: (area, areaOptions) => {
            call("setDefaultArea", orNull(area), options(areaOptions));
        },
        getDefaultArea: () => call("getDefaultArea"),
    });
})(globalThis.__host);
delete globalThis.__host;
