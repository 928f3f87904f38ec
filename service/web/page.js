// The bulk check page: gathers names, sends them in POST /v1/check requests of at most the
// service's bulk limit, and shows the NDJSON answers as they arrive; keeps the work across
// reloads. Every value from the service goes into the page as text, never as
// markup.
"use strict";

(function () {
    const VERDICT_WORDS = {
        registered: "已注册",
        free: "未被注册",
        reserved: "保留",
        unknown: "查询出错",
        invalid: "名称无效",
    };
    const VERDICTS = Object.keys(VERDICT_WORDS);
    const STAGE_WORDS = { "redemption period": "赎回期", "pending delete": "待删除" };
    const SOURCE_WORDS = { rdap: "RDAP", whois: "WHOIS", cache: "缓存", override: "本地设定" };
    // Blanks, commas (Chinese ones too) and semicolons separate names.
    const SEPARATORS = /[\s,;\u3001\uff0c\uff1b]+/u;
    // Full stops that IDNA reads as dots.
    const IDEOGRAPHIC_DOTS = /[\u3002\uff0e\uff61]/gu;
    // Rows added per animation frame at most, and the time a frame may spend on them.
    const ROWS_PER_FRAME = 1000;
    const FRAME_BUDGET_MS = 8;
    // Names the page sends in one run at most, in requests of the service's bulk limit.
    const PAGE_MAX = 100000;

    const $ = (id) => document.getElementById(id);
    const collator = new Intl.Collator("zh-CN", { numeric: true });

    const state = {
        bulkMax: 10000,
        suffixInfo: null, // suffix → {suffix, unicode, type, restricted}, once known
        codes: null, // the service's table of codes with their Chinese words, once known
        plan: [], // the names of the list last started, answered or not
        notes: new Map(), // name sent → what the page did to the typed text
        waits: new Map(), // registry → when its announced wait ends (performance.now())
        history: [], // the last runs, newest first
        filter: "", // the verdict shown alone, or every verdict
        search: "",
        rows: [], // every result row in the order shown
        byInput: new Map(), // the string sent → its row
        counts: Object.fromEntries(VERDICTS.map((v) => [v, 0])),
        pending: [], // parsed answers waiting for the next frame
        frameAsked: false,
        run: null, // the request in flight
        sortKey: null,
        sortDir: 1,
    };

    // ---- Names made canonical, so that one name is one row ----

    // RFC 3492 Punycode, encoding only: a label's A-label form, the key two spellings of one
    // name share.
    function punycode(label) {
        const base = 36;
        const codes = Array.from(label, (c) => c.codePointAt(0));
        let out = codes.filter((c) => c < 0x80).map((c) => String.fromCharCode(c)).join("");
        const basic = out.length;
        let handled = basic;
        if (basic > 0) {
            out += "-";
        }
        const digit = (d) => String.fromCharCode(d + (d < 26 ? 97 : 22));
        const adapt = (delta, points, first) => {
            delta = first ? Math.floor(delta / 700) : delta >> 1;
            delta += Math.floor(delta / points);
            let k = 0;
            while (delta > 455) {
                delta = Math.floor(delta / 35);
                k += base;
            }
            return k + Math.floor((36 * delta) / (delta + 38));
        };
        let n = 128;
        let delta = 0;
        let bias = 72;
        while (handled < codes.length) {
            const m = Math.min(...codes.filter((c) => c >= n));
            delta += (m - n) * (handled + 1);
            n = m;
            for (const c of codes) {
                if (c < n) {
                    ++delta;
                } else if (c === n) {
                    let q = delta;
                    for (let k = base; ; k += base) {
                        const t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
                        if (q < t) {
                            break;
                        }
                        out += digit(t + ((q - t) % (base - t)));
                        q = Math.floor((q - t) / (base - t));
                    }
                    out += digit(q);
                    bias = adapt(delta, handled + 1, handled === basic);
                    delta = 0;
                    ++handled;
                }
            }
            ++delta;
            ++n;
        }
        return "xn--" + out;
    }

    // The A-label form of a canonical name: its key among the names to check.
    function nameKey(name) {
        return name
            .split(".")
            .map((label) => (/^[\x00-\x7f]*$/.test(label) ? label : punycode(label)))
            .join(".");
    }

    // One typed token as the name to send, by the rules the service and the command follow:
    // compatibility forms folded (full-width letters and dots), every IDNA dot a dot, lower
    // case, no trailing dot; a URL ("scheme://user@host:port/path", "host.tld/path") or an
    // e-mail address ("user@host", "mailto:user@host") reduced to its host, with a note.
    function canonical(token) {
        let text = token.normalize("NFKC").replace(IDEOGRAPHIC_DOTS, ".").toLowerCase().trim();
        let from = "";
        if (text.startsWith("mailto:")) {
            text = text.slice(7);
            from = "email";
        }
        const hostOf = (authority) => authority.replace(/^.*@/, "").replace(/:\d*$/, "");
        const scheme = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)/.exec(text);
        if (scheme) {
            text = hostOf(scheme[1]);
            from = "url";
        } else if (text.includes("@")) {
            text = text.slice(text.lastIndexOf("@") + 1);
            from = "email";
        } else if (/[/?#]/.test(text) && text.split(/[/?#]/, 1)[0].includes(".")) {
            text = hostOf(text.split(/[/?#]/, 1)[0]);
            from = "url";
        }
        if (text.length > 1 && text.endsWith(".")) {
            text = text.slice(0, -1);
        }
        return { name: text, note: from ? reducedNote(from, token) : "" };
    }

    function reducedNote(from, original) {
        const what = from === "email" ? "电子邮件地址" : "网址";
        return "已从" + what + (original ? " " + original + " " : "") + "中取出域名";
    }

    // ---- What to check ----

    // The suffix groups: which of the service's suffixes each holds.
    const COMMON = [
        "com", "net", "org", "cn", "com.cn", "net.cn", "org.cn", "info", "biz", "cc", "tv",
    ];
    // Generic suffixes older than IANA's new gTLD programme (2012).
    const LEGACY_GENERIC = new Set([
        "com", "net", "org", "info", "biz", "name", "pro", "aero", "asia", "cat", "coop", "edu",
        "gov", "int", "jobs", "mil", "mobi", "museum", "post", "tel", "travel", "xxx", "arpa",
    ]);
    const CHINA_IDN = new Set(["xn--fiqs8s", "xn--fiqz9s"]); // 中国, 中國
    const GROUPS = {
        common: (entry) => COMMON.includes(entry.suffix),
        china: (entry) =>
            entry.suffix === "cn" || entry.suffix.endsWith(".cn") || CHINA_IDN.has(entry.suffix),
        country: (entry) =>
            !entry.suffix.includes(".") &&
            (entry.type ? entry.type === "country-code" : /^[a-z]{2}$/.test(entry.suffix)),
        newgtld: (entry) =>
            !entry.suffix.includes(".") &&
            !LEGACY_GENERIC.has(entry.suffix) &&
            (entry.type ? entry.type === "generic" : !/^[a-z]{2}$/.test(entry.suffix)),
    };

    function groupMembers(group) {
        if (!state.suffixInfo) {
            return group === "common" ? COMMON : [];
        }
        return [...state.suffixInfo.values()]
            .filter((entry) => entry.routed && GROUPS[group](entry))
            .map((entry) => entry.suffix);
    }

    function chosenSuffixes() {
        const boxes = $("suffixes").querySelectorAll("input[type=checkbox]:checked");
        const chosen = new Set([...boxes].map((box) => box.value));
        for (const box of $("groups").querySelectorAll("input:checked")) {
            groupMembers(box.dataset.group).forEach((suffix) => chosen.add(suffix));
        }
        return [...chosen];
    }

    // The names the text area and the suffixes make, each once, in canonical form. A token with
    // a dot is a whole name; one without is a label, checked under every chosen suffix.
    function namesToCheck() {
        const suffixes = chosenSuffixes();
        const seen = new Set();
        const names = [];
        const notes = new Map();
        let labelsWithoutSuffix = 0;
        const add = (name, note) => {
            const key = nameKey(name);
            if (!seen.has(key)) {
                seen.add(key);
                names.push(name);
                if (note) {
                    notes.set(name, note);
                }
            }
        };
        for (const token of $("names").value.split(SEPARATORS)) {
            if (!token) {
                continue;
            }
            const { name, note } = canonical(token);
            if (name.includes(".")) {
                add(name, note);
            } else if (suffixes.length === 0) {
                ++labelsWithoutSuffix;
            } else {
                suffixes.forEach((suffix) => add(name + "." + suffix, note));
            }
        }
        return { names, notes, labelsWithoutSuffix };
    }

    function showCount() {
        const plan = namesToCheck();
        const count = $("count");
        let text = "共 " + plan.names.length + " 个域名";
        let over = false;
        if (plan.labelsWithoutSuffix > 0) {
            text += "；只写名称的 " + plan.labelsWithoutSuffix + " 项需要至少选择一个后缀";
            over = true;
        }
        if (plan.names.length > PAGE_MAX) {
            text += "，超过页面一次最多 " + PAGE_MAX + " 个的限制，请分批查询";
            over = true;
        } else if (plan.names.length > state.bulkMax) {
            text += "，将分 " + Math.ceil(plan.names.length / state.bulkMax) + " 批依次发送";
        }
        count.textContent = text;
        count.classList.toggle("over", over);
        plan.ok = !over && plan.names.length > 0;
        return plan;
    }

    // Counting a long list on every keystroke would hold the typing up: a list this long is
    // counted once the typing pauses.
    let countTimer = 0;
    function inputChanged() {
        clearTimeout(countTimer);
        if ($("names").value.length > 20000) {
            countTimer = setTimeout(showCount, 150);
        } else {
            showCount();
        }
        saveInputSoon();
    }

    function suffixBox(suffix) {
        return [...$("suffixes").querySelectorAll("input")].find((box) => box.value === suffix);
    }

    function addSuffixBox(suffix, checked) {
        const label = document.createElement("label");
        const box = document.createElement("input");
        box.type = "checkbox";
        box.value = suffix;
        box.checked = checked;
        box.dataset.added = "1";
        const info = state.suffixInfo && state.suffixInfo.get(suffix);
        label.append(box, "." + (info && info.unicode ? info.unicode : suffix));
        $("suffixes").append(label);
        markRestricted(label, suffix);
        return box;
    }

    // A suffix typed under 其他后缀: its dot, its case and a Unicode spelling (中国) all lead to
    // the suffix the service lists.
    function addSuffix() {
        const input = $("more");
        let suffix = canonical(input.value.trim()).name.replace(/^\.+/, "");
        if (!suffix) {
            return;
        }
        if (!/^[^\s.,;\u3001\uff0c\uff1b]+(\.[^\s.,;\u3001\uff0c\uff1b]+)*$/u.test(suffix)) {
            say("后缀 " + suffix + " 的写法不对", true);
            return;
        }
        const routed = (name) => state.suffixInfo.has(name) && state.suffixInfo.get(name).routed;
        if (state.suffixInfo && !routed(suffix)) {
            const key = nameKey(suffix);
            if (!routed(key)) {
                say("查询服务不支持后缀 ." + suffix, true);
                return;
            }
            suffix = key;
        }
        const existing = suffixBox(suffix);
        if (existing) {
            existing.checked = true;
        } else {
            addSuffixBox(suffix, true);
        }
        input.value = "";
        say("");
        suffixesChanged();
    }

    function suffixesChanged() {
        showCount();
        saveSuffixes();
    }

    function restrictionWords(code) {
        const entry = state.codes && state.codes.restrictions && state.codes.restrictions[code];
        return entry && entry.zh ? entry.zh : "限特定注册人注册（" + code + "）";
    }

    // Marks a suffix reserved for some registrants (government bodies, schools, …).
    function markRestricted(label, suffix) {
        const info = state.suffixInfo && state.suffixInfo.get(suffix);
        if (!info || !info.restricted) {
            return;
        }
        if (!label.querySelector(".restricted")) {
            const mark = document.createElement("span");
            mark.className = "restricted";
            mark.textContent = "限";
            label.append(mark);
        }
        label.title = restrictionWords(info.restricted);
    }

    function markAllRestricted() {
        for (const label of $("suffixes").querySelectorAll("label")) {
            markRestricted(label, label.querySelector("input").value);
        }
    }

    async function loadSuffixes() {
        try {
            const response = await fetch("/v1/suffixes", { cache: "no-store" });
            if (!response.ok) {
                return;
            }
            const body = await response.json();
            if (Number.isInteger(body.bulk_max) && body.bulk_max > 0) {
                state.bulkMax = body.bulk_max;
            }
            const info = new Map();
            for (const entry of Array.isArray(body.suffixes) ? body.suffixes : []) {
                if (entry && typeof entry.suffix === "string" && entry.suffix) {
                    info.set(entry.suffix, {
                        suffix: entry.suffix,
                        unicode: typeof entry.unicode === "string" ? entry.unicode : "",
                        type: typeof entry.type === "string" ? entry.type : "",
                        restricted: typeof entry.restricted === "string" ? entry.restricted : "",
                        // "none": no public service, so names under it cannot be answered
                        routed: entry.source !== "none",
                    });
                }
            }
            state.suffixInfo = info;
            const list = $("known-suffixes");
            const options = document.createDocumentFragment();
            const routed = [...info.values()].filter((entry) => entry.routed);
            for (const suffix of routed.map((entry) => entry.suffix).sort()) {
                const option = document.createElement("option");
                option.value = suffix;
                if (info.get(suffix).unicode && info.get(suffix).unicode !== suffix) {
                    option.label = info.get(suffix).unicode;
                }
                options.append(option);
            }
            list.replaceChildren(options);
            markAllRestricted();
            // Suffixes added before the list came (kept from before a reload): their Unicode
            // spelling now that it is known.
            for (const box of $("suffixes").querySelectorAll("input[data-added]")) {
                const unicode = info.has(box.value) ? info.get(box.value).unicode : "";
                if (unicode && box.nextSibling && box.nextSibling.nodeType === Node.TEXT_NODE) {
                    box.nextSibling.textContent = "." + unicode;
                }
            }
            for (const box of $("groups").querySelectorAll("input")) {
                box.parentNode.querySelector(".size").textContent =
                    "（" + groupMembers(box.dataset.group).length + "）";
            }
            showCount();
        } catch (error) {
            // The page still works with the defaults; the check itself reports a dead service.
        }
    }

    // The table of codes with their Chinese words; without it the English text is shown.
    async function loadCodes() {
        try {
            const response = await fetch("/v1/codes", { cache: "no-store" });
            if (!response.ok) {
                return;
            }
            const body = await response.json();
            if (body && typeof body === "object") {
                state.codes = body;
                state.rows.forEach(fillRow);
                markAllRestricted();
                scheduleGrid();
            }
        } catch (error) {
            // English words, as the answers give them
        }
    }

    // ---- One answer as the table and the CSV show it ----

    function day(timestamp) {
        return typeof timestamp === "string" && /^\d{4}-\d\d-\d\d/.test(timestamp)
            ? timestamp.slice(0, 10)
            : "";
    }

    function codeTable(part) {
        const table = state.codes && state.codes[part];
        return table && typeof table === "object" ? table : {};
    }

    function zhOf(part, code) {
        const entry = typeof code === "string" ? codeTable(part)[code] : null;
        return entry && typeof entry.zh === "string" && entry.zh ? entry : null;
    }

    function lapseText(lapse) {
        if (!lapse || !day(lapse.earliest_free)) {
            return "";
        }
        const stageEntry = zhOf("statuses", lapse.stage);
        const stage = stageEntry ? stageEntry.zh : STAGE_WORDS[lapse.stage] || lapse.stage || "";
        return (lapse.estimate === false ? "" : "约 ") + day(lapse.earliest_free) +
            (stage ? "（" + stage + "）" : "");
    }

    function lapseBasis(lapse) {
        if (!lapse) {
            return "";
        }
        // The rule by its code, or else by the English words the answer gives.
        let rule = zhOf("lapse_rules", lapse.rule);
        if (!rule && typeof lapse.basis === "string") {
            rule = Object.values(codeTable("lapse_rules")).find(
                (entry) => entry && entry.en === lapse.basis && typeof entry.zh === "string");
        }
        if (rule) {
            return "依据：" + rule.zh;
        }
        return lapse.basis ? "依据：" + lapse.basis : "";
    }

    // Why a check gave no verdict, in Chinese when the code is known: what happened and what
    // to do; the service's English text otherwise.
    function reasonWords(answer) {
        const english = answer.reason || answer.error || "";
        const entry = zhOf("reasons", answer.reason_code);
        if (!entry) {
            return { text: english, english: "" };
        }
        const advice = typeof entry.advice === "string" && entry.advice ? "，" + entry.advice : "";
        return { text: entry.zh + advice, english };
    }

    function suffixOf(answer) {
        const name = String(answer.name || answer.input || "");
        const info = state.suffixInfo;
        if (!info) {
            return "";
        }
        // The longest listed suffix the name ends with: com.cn before cn.
        const labels = name.split(".");
        for (let i = 1; i < labels.length; ++i) {
            const suffix = labels.slice(i).join(".");
            if (info.has(suffix)) {
                return suffix;
            }
        }
        return "";
    }

    // The 状态 cell: the statuses or the reason, the restriction of the suffix and the note of a
    // reduced URL, in Chinese; the hover text adds the service's own words.
    function statusCell(answer, note) {
        const parts = [];
        const originals = [];
        if (Array.isArray(answer.status) && answer.status.length > 0) {
            for (const status of answer.status.map(String)) {
                const entry = zhOf("statuses", status);
                parts.push(entry ? entry.zh : status);
                if (entry) {
                    originals.push(status);
                }
            }
        } else {
            const why = reasonWords(answer);
            if (why.text) {
                parts.push(why.text);
            }
            if (why.english) {
                originals.push(why.english);
            }
        }
        let restricted = typeof answer.restricted === "string" ? answer.restricted : "";
        if (!restricted) {
            const info = state.suffixInfo && state.suffixInfo.get(suffixOf(answer));
            restricted = info ? info.restricted : "";
        }
        if (restricted) {
            parts.push(restrictionWords(restricted));
        }
        if (note) {
            parts.push(note);
        }
        const text = parts.join("；");
        const title = originals.length > 0 ? text + "\n（原文：" + originals.join(", ") + "）" : text;
        return { text, title, sort: text };
    }

    // The cells of a row: text, hover text and the value sorted by.
    function cellsOf(answer, note) {
        const verdict = VERDICTS.includes(answer.verdict) ? answer.verdict : "unknown";
        const status = statusCell(answer, note);
        const lapse = answer.lapse || null;
        const shown = answer.unicode || answer.name || answer.input || "";
        return {
            unicode: { text: shown, title: answer.name || "", sort: shown },
            verdict: {
                text: VERDICT_WORDS[verdict],
                title: status.text,
                sort: VERDICTS.indexOf(verdict),
            },
            expires: { text: day(answer.expires_at), title: "", sort: day(answer.expires_at) },
            status,
            registrar: {
                text: answer.registrar || "",
                title: answer.registrar || "",
                sort: answer.registrar || "",
            },
            lapse: {
                text: lapseText(lapse),
                title: lapseBasis(lapse),
                sort: lapse ? day(lapse.earliest_free) : "",
            },
            source: {
                text: SOURCE_WORDS[answer.source] || answer.source || "",
                title: answer.registry || "",
                sort: answer.source || "",
            },
        };
    }

    const COLUMNS = ["unicode", "verdict", "expires", "status", "registrar", "lapse", "source"];
    const COLUMN_WORDS = ["域名", "结果", "到期日", "状态", "注册商", "预计可注册", "来源"];
    // Rows per chunk of the list; page.css gives an unseen chunk the height of this many.
    const CHUNK_ROWS = 100;

    function makeRowElement() {
        const element = document.createElement("div");
        element.setAttribute("role", "row");
        element.tabIndex = -1;
        COLUMNS.forEach((column, i) => {
            const cell = document.createElement("span");
            cell.className = column;
            cell.setAttribute("role", "cell");
            // The card layout names each detail, as the table's headings do.
            cell.dataset.label = COLUMN_WORDS[i];
            element.append(cell);
        });
        return element;
    }

    function fillRow(row) {
        const answer = row.answer;
        const fromService = answer.reduced_from === "url" || answer.reduced_from === "email"
            ? reducedNote(answer.reduced_from, "")
            : "";
        row.cells = cellsOf(answer, state.notes.get(answer.input) || fromService);
        row.verdict = VERDICTS.includes(row.answer.verdict) ? row.answer.verdict : "unknown";
        row.search = (row.cells.unicode.text + " " + (row.answer.name || "")).toLowerCase();
        row.element.className = "row v-" + row.verdict + (row.open ? " open" : "");
        COLUMNS.forEach((column, i) => {
            const cell = row.element.children[i];
            cell.textContent = row.cells[column].text;
            if (cell.title !== row.cells[column].title) {
                cell.title = row.cells[column].title;
            }
        });
    }

    // ---- Rows, added in batches per animation frame ----

    function compareRows(a, b) {
        const x = a.cells[state.sortKey].sort;
        const y = b.cells[state.sortKey].sort;
        // Empty values stay at the end in both directions.
        if (x === "" || y === "") {
            return (x === "") - (y === "") || a.order - b.order;
        }
        const order = typeof x === "number" ? x - y : collator.compare(x, y);
        return order * state.sortDir || a.order - b.order;
    }

    // Where a row goes among the sorted rows (binary search).
    function sortedPlace(row) {
        let low = 0;
        let high = state.rows.length;
        while (low < high) {
            const middle = (low + high) >> 1;
            if (compareRows(state.rows[middle], row) <= 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    function shown(row) {
        return (!state.filter || row.verdict === state.filter) &&
            (!state.search || row.search.includes(state.search));
    }

    // Takes a row's element out of the list, and its chunk with it when that is left empty (an
    // empty chunk out of sight would still take a chunk's height).
    function detach(element) {
        const chunk = element.parentNode;
        element.remove();
        if (chunk && chunk.isConnected && !chunk.firstChild) {
            chunk.remove();
        }
    }

    function newChunk(parent) {
        const chunk = document.createElement("div");
        chunk.className = "chunk";
        parent.append(chunk);
        return chunk;
    }

    // Puts the element of state.rows[index] before the next shown row's, or at the end.
    function placeElement(row, index) {
        if (row.element.isConnected) {
            detach(row.element);
        }
        if (!shown(row)) {
            return;
        }
        for (let i = index + 1; i < state.rows.length; ++i) {
            const next = state.rows[i].element;
            if (next.isConnected) {
                next.parentNode.insertBefore(row.element, next);
                return;
            }
        }
        const last = $("rows").lastElementChild;
        const chunk = last && last.childElementCount < CHUNK_ROWS ? last : newChunk($("rows"));
        chunk.append(row.element);
    }

    // Lays the shown rows out again in order, in full chunks: after a sort or the filter.
    function layoutRows() {
        const all = document.createDocumentFragment();
        let chunk = null;
        for (const row of state.rows) {
            if (shown(row)) {
                if (!chunk || chunk.childElementCount >= CHUNK_ROWS) {
                    chunk = newChunk(all);
                }
                chunk.append(row.element);
            }
        }
        $("rows").replaceChildren(all);
    }

    let rowOrder = 0;

    function takeAnswer(answer) {
        let row = state.byInput.get(answer.input);
        const isNew = !row;
        if (isNew) {
            row = { element: makeRowElement(), order: rowOrder++ };
            row.element.rowData = row;
            if (typeof answer.input === "string") {
                state.byInput.set(answer.input, row);
            }
        } else {
            // A retried name: the new answer replaces the old one.
            --state.counts[row.verdict];
            if (state.sortKey) {
                state.rows.splice(state.rows.indexOf(row), 1);
            }
        }
        row.answer = answer;
        fillRow(row);
        ++state.counts[row.verdict];
        let index;
        if (state.sortKey) {
            index = sortedPlace(row);
            state.rows.splice(index, 0, row);
        } else if (isNew) {
            index = state.rows.push(row) - 1;
        } else if (shown(row) === row.element.isConnected) {
            return; // stays where it is
        } else {
            index = state.rows.indexOf(row);
        }
        placeElement(row, index);
    }

    function frame() {
        state.frameAsked = false;
        const began = performance.now();
        let taken = 0;
        while (state.pending.length > taken && taken < ROWS_PER_FRAME) {
            takeAnswer(state.pending[taken++]);
            if (performance.now() - began > FRAME_BUDGET_MS) {
                break;
            }
        }
        state.pending.splice(0, taken);
        if (state.run) {
            state.run.done += taken;
        }
        if (taken > 0) {
            saveResultsSoon();
            scheduleGrid();
        }
        showProgress();
        if (!state.run) {
            // rows kept from before a reload: the progress of the list they belong to
            $("done").textContent = state.byInput.size + " / " + state.plan.length;
            $("bar").max = Math.max(state.plan.length, 1);
            $("bar").value = state.byInput.size;
        }
        if (state.pending.length > 0) {
            askFrame();
        } else if (state.run && state.run.over) {
            endRun();
        }
    }

    function askFrame() {
        if (!state.frameAsked) {
            state.frameAsked = true;
            requestAnimationFrame(frame);
        }
    }

    function clearRows() {
        state.rows = [];
        state.byInput.clear();
        state.pending = [];
        VERDICTS.forEach((v) => (state.counts[v] = 0));
        $("rows").replaceChildren();
    }

    // ---- The label × suffix grid ----

    const GRID_LABELS = 2000;
    let gridTimer = 0;

    function scheduleGrid() {
        if (!$("grid").hidden && !gridTimer) {
            gridTimer = setTimeout(() => {
                gridTimer = 0;
                buildGrid();
            }, 500);
        }
    }

    function buildGrid() {
        const labels = new Map(); // label → Map suffix → row
        const suffixes = [];
        const seenSuffix = new Set();
        for (const row of state.rows) {
            if (!shown(row)) {
                continue;
            }
            const name = row.cells.unicode.text;
            const dot = name.indexOf(".");
            const label = dot < 0 ? name : name.slice(0, dot);
            const suffix = dot < 0 ? "" : name.slice(dot + 1);
            if (!seenSuffix.has(suffix)) {
                seenSuffix.add(suffix);
                suffixes.push(suffix);
            }
            if (!labels.has(label)) {
                if (labels.size >= GRID_LABELS) {
                    continue;
                }
                labels.set(label, new Map());
            }
            labels.get(label).set(suffix, row);
        }
        const table = document.createElement("table");
        const head = table.createTHead().insertRow();
        const corner = document.createElement("th");
        corner.textContent = "名称";
        head.append(corner);
        for (const suffix of suffixes) {
            const th = document.createElement("th");
            th.scope = "col";
            th.textContent = "." + suffix;
            head.append(th);
        }
        const body = table.createTBody();
        for (const [label, bySuffix] of labels) {
            const tr = body.insertRow();
            const th = document.createElement("th");
            th.scope = "row";
            th.textContent = label;
            tr.append(th);
            for (const suffix of suffixes) {
                const cell = tr.insertCell();
                const row = bySuffix.get(suffix);
                if (row) {
                    cell.className = "v-" + row.verdict;
                    cell.textContent = row.cells.verdict.text;
                    cell.title = row.cells.unicode.text +
                        (row.cells.status.text ? "：" + row.cells.status.text : "");
                }
            }
        }
        const parts = [table];
        if (labels.size >= GRID_LABELS) {
            const more = document.createElement("p");
            more.textContent = "只显示前 " + GRID_LABELS + " 个名称";
            parts.push(more);
        }
        $("grid").replaceChildren(...parts);
    }

    function gridViewClicked() {
        const on = $("grid").hidden;
        $("grid").hidden = !on;
        $("results").hidden = on;
        $("grid-view").setAttribute("aria-pressed", String(on));
        if (on) {
            buildGrid();
        } else {
            $("grid").replaceChildren();
        }
    }

    // ---- Kept across reloads: input, suffixes, results, the last runs ----

    const STORE = {
        input: "domainreg.input",
        suffixes: "domainreg.suffixes",
        results: "domainreg.results",
        history: "domainreg.history",
    };
    // Characters kept at most: the input, the results, and the input of one earlier run.
    const INPUT_KEPT = 1000000;
    const RESULTS_KEPT = 3000000;
    const HISTORY_INPUT_KEPT = 20000;
    const HISTORY_RUNS = 5;
    const ANSWER_FIELDS = ["input", "name", "unicode", "verdict", "reason", "reason_code", "error",
        "status", "expires_at", "registrar", "lapse", "source", "registry", "restricted",
        "reduced_from"];

    function readStored(key) {
        try {
            const text = localStorage.getItem(key);
            return text === null ? null : JSON.parse(text);
        } catch (error) {
            return null; // garbage or no storage: start afresh
        }
    }

    function store(key, value) {
        try {
            const text = JSON.stringify(value);
            localStorage.setItem(key, text);
            return true;
        } catch (error) {
            // full or refused: the page goes on without keeping this
            try {
                localStorage.removeItem(key);
            } catch (ignored) {
                // no storage at all
            }
            return false;
        }
    }

    let inputTimer = 0;
    function saveInputSoon() {
        clearTimeout(inputTimer);
        inputTimer = setTimeout(saveInput, 400);
    }

    function saveInput() {
        clearTimeout(inputTimer);
        const text = $("names").value;
        store(STORE.input, text.length <= INPUT_KEPT ? text : "");
    }

    function saveSuffixes() {
        const boxes = [...$("suffixes").querySelectorAll("input")];
        store(STORE.suffixes, {
            checked: boxes.filter((box) => box.checked).map((box) => box.value),
            added: boxes.filter((box) => box.dataset.added).map((box) => box.value),
            groups: [...$("groups").querySelectorAll("input:checked")].map((b) => b.dataset.group),
        });
    }

    let resultsTimer = 0;
    function saveResultsSoon() {
        if (!resultsTimer) {
            resultsTimer = setTimeout(saveResults, 1000);
        }
    }

    function compact(answer) {
        const kept = {};
        for (const field of ANSWER_FIELDS) {
            if (answer[field] !== undefined) {
                kept[field] = answer[field];
            }
        }
        return kept;
    }

    function saveResults() {
        clearTimeout(resultsTimer);
        resultsTimer = 0;
        const value = {
            version: 1,
            plan: state.plan,
            notes: [...state.notes],
            answers: [...state.byInput.values()].sort((a, b) => a.order - b.order)
                .map((row) => compact(row.answer)),
        };
        let text = JSON.stringify(value);
        if (text.length > RESULTS_KEPT) {
            text = ""; // too much for the browser's storage: nothing kept rather than a part
        }
        try {
            if (text) {
                localStorage.setItem(STORE.results, text);
            } else {
                localStorage.removeItem(STORE.results);
            }
        } catch (error) {
            // full or refused
        }
    }

    const isText = (value) => typeof value === "string";

    function restore() {
        const input = readStored(STORE.input);
        if (isText(input)) {
            $("names").value = input;
        }
        const suffixes = readStored(STORE.suffixes);
        if (suffixes && typeof suffixes === "object") {
            const list = (value) => (Array.isArray(value) ? value.filter(isText) : []);
            for (const suffix of list(suffixes.added)) {
                if (!suffixBox(suffix) && /^[^\s,;]+$/.test(suffix)) {
                    addSuffixBox(suffix, false);
                }
            }
            const checked = new Set(list(suffixes.checked));
            for (const box of $("suffixes").querySelectorAll("input")) {
                box.checked = checked.has(box.value);
            }
            const groups = new Set(list(suffixes.groups));
            for (const box of $("groups").querySelectorAll("input")) {
                box.checked = groups.has(box.dataset.group);
            }
        }
        const results = readStored(STORE.results);
        if (results && typeof results === "object" && Array.isArray(results.answers)) {
            state.plan = Array.isArray(results.plan) ? results.plan.filter(isText) : [];
            state.notes = new Map(Array.isArray(results.notes)
                ? results.notes.filter((n) => Array.isArray(n) && n.length === 2 &&
                    isText(n[0]) && isText(n[1]))
                : []);
            // Put in as answers arriving are, a frame's budget at a time.
            for (const answer of results.answers) {
                if (answer && typeof answer === "object" && isText(answer.input)) {
                    state.pending.push(answer);
                }
            }
            askFrame();
        }
        const history = readStored(STORE.history);
        state.history = Array.isArray(history)
            ? history.filter((run) => run && typeof run === "object" && isText(run.at))
                .slice(0, HISTORY_RUNS)
            : [];
        showHistory();
    }

    function remember(run) {
        const counts = {};
        VERDICTS.forEach((v) => (counts[v] = state.counts[v]));
        const input = $("names").value;
        state.history.unshift({
            at: new Date().toISOString(),
            total: state.plan.length,
            answered: state.byInput.size,
            counts,
            input: input.length <= HISTORY_INPUT_KEPT ? input : "",
        });
        state.history = state.history.slice(0, HISTORY_RUNS);
        store(STORE.history, state.history);
        showHistory();
    }

    function showHistory() {
        const list = $("history-list");
        const items = document.createDocumentFragment();
        for (const run of state.history) {
            const item = document.createElement("li");
            const when = new Date(run.at);
            const counts = run.counts && typeof run.counts === "object" ? run.counts : {};
            const tally = VERDICTS.filter((v) => Number.isInteger(counts[v]) && counts[v] > 0)
                .map((v) => VERDICT_WORDS[v] + " " + counts[v]).join("，");
            item.append((Number.isNaN(when.getTime()) ? "" : when.toLocaleString("zh-CN")) +
                "：" + (Number(run.answered) || 0) + " / " + (Number(run.total) || 0) +
                " 个域名" + (tally ? "（" + tally + "）" : ""));
            if (isText(run.input) && run.input) {
                const again = document.createElement("button");
                again.type = "button";
                again.textContent = "填入这次的域名";
                again.addEventListener("click", () => {
                    $("names").value = run.input;
                    inputChanged();
                });
                item.append(" ", again);
            }
            items.append(item);
        }
        list.replaceChildren(items);
        $("history").hidden = state.history.length === 0;
    }

    // ---- The request ----

    function seconds(ms) {
        const s = ms / 1000;
        if (s < 60) {
            return s.toFixed(1) + " 秒";
        }
        const whole = Math.floor(s);
        return Math.floor(whole / 60) + " 分 " + String(whole % 60).padStart(2, "0") + " 秒";
    }

    function remaining() {
        return state.plan.filter((name) => !state.byInput.has(name));
    }

    function showProgress() {
        const run = state.run;
        if (run) {
            $("bar").max = Math.max(run.total, 1);
            $("bar").value = run.done;
            $("done").textContent = run.done + " / " + run.total;
            $("elapsed").textContent = "用时 " + seconds(performance.now() - run.began);
        }
        VERDICTS.forEach((v) => ($("n-" + v).textContent = String(state.counts[v])));
        const any = state.rows.length > 0;
        $("export").disabled = !any;
        $("copy-free").disabled = state.counts.free === 0;
        $("retry").disabled = Boolean(run) || state.counts.unknown === 0;
        $("resume").disabled = Boolean(run) || state.plan.length === state.byInput.size ||
            remaining().length === 0;
        showWaits();
    }

    // Registries that make names wait, as the stream says: "正在等待 whois.cnnic.cn，约 40 秒".
    function showWaits() {
        const now = performance.now();
        const parts = [];
        for (const [registry, until] of state.waits) {
            const left = Math.ceil((until - now) / 1000);
            if (left <= 0 || !state.run) {
                state.waits.delete(registry);
            } else {
                parts.push("正在等待 " + registry + "，约 " + left + " 秒");
            }
        }
        const text = parts.join("；");
        if ($("wait").textContent !== text) {
            $("wait").textContent = text;
        }
    }

    // Messages go to a live region: they are said when the state of a run changes, never
    // while the user types.
    function say(text, isError) {
        if ($("message").textContent !== text) {
            $("message").textContent = text;
        }
        $("message").classList.toggle("error", Boolean(isError));
    }

    async function errorText(response) {
        let detail = "";
        try {
            detail = (await response.json()).error || "";
        } catch (error) {
            // not JSON: the status alone says enough
        }
        if (response.status === 429) {
            const wait = response.headers.get("Retry-After");
            return "查询服务正忙" + (wait ? "，请 " + wait + " 秒后再试" : "，请稍后再试");
        }
        if (response.status === 403 || response.status === 421) {
            return "查询服务拒绝了这个页面的请求（" + response.status + "）";
        }
        if (response.status === 413) {
            return "一次发送的域名超过了查询服务的限制";
        }
        return "查询服务答复 " + response.status + (detail ? "：" + detail : "");
    }

    // Calls `take` with each line of an NDJSON body as it arrives.
    async function readLines(body, take) {
        const reader = body.getReader();
        const decoder = new TextDecoder();
        let rest = "";
        for (;;) {
            const { done, value } = await reader.read();
            if (done) {
                break;
            }
            rest += decoder.decode(value, { stream: true });
            const lines = rest.split("\n");
            rest = lines.pop();
            lines.forEach(take);
        }
        take(rest + decoder.decode());
    }

    // A line that carries "event" is news about the run, never an answer: a wait is shown,
    // a heartbeat and events the page does not know are passed over.
    function takeEvent(line) {
        if (line.event === "wait" && typeof line.registry === "string" && line.registry) {
            const wait = Number(line.seconds);
            // no names waiting any more, or no time: the wait is over
            if (Number.isFinite(wait) && wait > 0 && !(Number(line.waiting) <= 0)) {
                state.waits.set(line.registry.slice(0, 100),
                    performance.now() + Math.min(wait, 86400) * 1000);
            } else {
                state.waits.delete(line.registry);
            }
            showWaits();
        }
    }

    function takeLine(line) {
        if (!line.trim()) {
            return;
        }
        let answer;
        try {
            answer = JSON.parse(line);
        } catch (error) {
            return; // a line the page cannot read is left out; the run then ends short and says so
        }
        if (!answer || typeof answer !== "object") {
            return;
        }
        if ("event" in answer) {
            takeEvent(answer);
            return;
        }
        if (typeof answer.input !== "string" || !("verdict" in answer)) {
            return;
        }
        const run = state.run;
        if (run && run.fresh) {
            // A new list: the old rows go once the service has answered, not before.
            run.fresh = false;
            clearRows();
            state.plan = run.plan;
            state.notes = run.notes;
        }
        state.pending.push(answer);
        askFrame();
    }

    // Sends `names` in requests of at most the service's bulk limit, one after another. A new
    // list (`plan` given) replaces the table at its first answer; a retry or a resume keeps it.
    async function check(names, plan) {
        if (state.run || names.length === 0) {
            return;
        }
        const controller = new AbortController();
        const run = {
            controller,
            total: names.length,
            done: 0,
            began: performance.now(),
            fresh: Boolean(plan),
            plan: plan ? plan.names : state.plan,
            notes: plan ? plan.notes : state.notes,
        };
        state.run = run;
        run.ticker = setInterval(showProgress, 200);
        $("start").disabled = true;
        $("stop").disabled = false;
        say("正在查询 " + names.length + " 个域名");
        showProgress();
        for (let first = 0; first < names.length && !run.note; first += state.bulkMax) {
            const batch = names.slice(first, first + state.bulkMax);
            try {
                const response = await fetch("/v1/check", {
                    method: "POST",
                    headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
                    body: JSON.stringify(batch),
                    cache: "no-store",
                    signal: controller.signal,
                });
                if (!response.ok) {
                    run.note = [await errorText(response), true];
                } else {
                    await readLines(response.body, takeLine);
                }
            } catch (error) {
                run.note = controller.signal.aborted
                    ? ["已停止", false]
                    : ["与查询服务的连接中断", true];
            }
        }
        run.over = true;
        askFrame(); // ends the run once the rows that came are shown
    }

    function endRun() {
        const run = state.run;
        clearInterval(run.ticker);
        state.run = null;
        state.waits.clear();
        $("start").disabled = false;
        $("stop").disabled = true;
        showProgress();
        const missing = run.fresh ? run.total : remaining().length;
        const rest = missing > 0 ? "，" + missing + " 个域名没有结果" : "";
        if (run.controller.signal.aborted) {
            say("已停止" + rest + (missing > 0 && !run.fresh ? "，可以继续查询剩余域名" : ""));
        } else if (run.note) {
            say(run.note[0] + rest, run.note[1]);
        } else if (missing > 0) {
            say("查询服务中途断开" + rest, true);
        } else {
            say("查询完毕");
        }
        if (!run.fresh) {
            remember(run);
        }
        saveResults();
    }

    function startClicked() {
        const plan = showCount();
        if (state.run) {
            return;
        }
        if (plan.names.length === 0) {
            say("请先输入要查询的域名", true);
            return;
        }
        if (!plan.ok) {
            say("没有发送查询", true); // the count line says why
            return;
        }
        saveInput();
        check(plan.names, plan);
    }

    function stopClicked() {
        if (state.run) {
            state.run.controller.abort();
        }
    }

    function retryClicked() {
        const names = state.rows
            .filter((row) => row.verdict === "unknown")
            .map((row) => row.answer.input);
        check(names, null);
    }

    function resumeClicked() {
        check(remaining(), null);
    }

    // ---- Sorting, the filter, export ----

    function sortBy(key) {
        state.sortDir = state.sortKey === key ? -state.sortDir : 1;
        state.sortKey = key;
        for (const heading of document.querySelectorAll("#results [data-key]")) {
            if (heading.dataset.key === key) {
                heading.setAttribute("aria-sort", state.sortDir > 0 ? "ascending" : "descending");
            } else {
                heading.removeAttribute("aria-sort");
            }
        }
        state.rows.sort(compareRows);
        layoutRows();
    }

    function filterChanged() {
        state.filter = VERDICTS.includes($("filter").value) ? $("filter").value : "";
        state.search = $("search").value.trim().toLowerCase();
        layoutRows();
        scheduleGrid();
    }

    let searchTimer = 0;
    function searchTyped() {
        clearTimeout(searchTimer);
        searchTimer = setTimeout(filterChanged, 200);
    }

    // A tap or a click on a row opens its details (the card layout shows them only then).
    function rowClicked(event) {
        const element = event.target.closest(".row");
        if (!element || !element.rowData) {
            return;
        }
        const row = element.rowData;
        row.open = !row.open;
        element.classList.toggle("open", row.open);
        element.setAttribute("aria-expanded", String(row.open));
    }

    // One CSV field: a leading formula character gets a quote mark in front, so that a
    // spreadsheet shows the text rather than running it; then RFC 4180 quoting.
    function csvField(value) {
        let text = String(value);
        if (/^[=+\-@\t\r]/.test(text)) {
            text = "'" + text;
        }
        return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
    }

    function csvText(rows) {
        const lines = [["域名", "ASCII 域名", "结果", "到期日", "状态", "注册商", "预计可注册", "来源"]];
        for (const row of rows) {
            const c = row.cells;
            lines.push([
                c.unicode.text,
                row.answer.name || "",
                c.verdict.text,
                c.expires.text,
                c.status.text,
                c.registrar.text,
                c.lapse.text,
                c.source.text,
            ]);
        }
        // A byte order mark, so that spreadsheet programs read the file as UTF-8.
        return "\ufeff" + lines.map((line) => line.map(csvField).join(",") + "\r\n").join("");
    }

    function exportClicked() {
        const blob = new Blob([csvText(state.rows.filter(shown))], { type: "text/csv;charset=utf-8" });
        const link = document.createElement("a");
        const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
        link.href = URL.createObjectURL(blob);
        link.download = "domains-" + stamp + ".csv";
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    }

    async function copyFreeClicked() {
        const names = state.rows
            .filter((row) => row.verdict === "free")
            .map((row) => row.cells.unicode.text);
        const text = names.join("\n") + "\n";
        try {
            await navigator.clipboard.writeText(text);
        } catch (error) {
            // No clipboard API (a page not on a secure origin): copy through a selection.
            const area = document.createElement("textarea");
            area.value = text;
            document.body.append(area);
            area.select();
            const copied = document.execCommand("copy");
            area.remove();
            if (!copied) {
                say("浏览器不允许复制到剪贴板", true);
                return;
            }
        }
        say("已复制 " + names.length + " 个未被注册的域名");
    }

    // ---- Wiring ----

    function init() {
        $("names").addEventListener("input", inputChanged);
        $("suffixes").addEventListener("change", suffixesChanged);
        $("groups").addEventListener("change", suffixesChanged);
        $("add-suffix").addEventListener("click", addSuffix);
        $("more").addEventListener("keydown", (event) => {
            if (event.key === "Enter") {
                event.preventDefault();
                addSuffix();
            }
        });
        $("start").addEventListener("click", startClicked);
        $("stop").addEventListener("click", stopClicked);
        $("resume").addEventListener("click", resumeClicked);
        $("retry").addEventListener("click", retryClicked);
        $("export").addEventListener("click", exportClicked);
        $("copy-free").addEventListener("click", copyFreeClicked);
        $("filter").addEventListener("change", filterChanged);
        $("search").addEventListener("input", searchTyped);
        $("grid-view").addEventListener("click", gridViewClicked);
        $("rows").addEventListener("click", rowClicked);
        $("rows").addEventListener("keydown", (event) => {
            if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                rowClicked(event);
            }
        });
        for (const heading of document.querySelectorAll("#results [data-key]")) {
            heading.addEventListener("click", () => sortBy(heading.dataset.key));
        }
        document.addEventListener("keydown", (event) => {
            if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                event.preventDefault();
                startClicked();
            }
        });
        window.addEventListener("pagehide", () => {
            saveInput();
            if (resultsTimer) {
                saveResults();
            }
        });
        restore();
        showCount();
        showProgress();
        loadCodes();
        loadSuffixes();
    }

    init();
})();
