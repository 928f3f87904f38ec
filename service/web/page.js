// The bulk check page: gathers names, sends them in one POST /v1/check, and shows the NDJSON
// answers as they arrive. Every value from the service goes into the page as text, never as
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

    const $ = (id) => document.getElementById(id);
    const collator = new Intl.Collator("zh-CN", { numeric: true });

    const state = {
        bulkMax: 10000,
        knownSuffixes: null, // Set of the suffixes the service routes, once known
        rows: [], // every result row in the order shown
        byInput: new Map(), // the string sent → its row
        counts: Object.fromEntries(VERDICTS.map((v) => [v, 0])),
        pending: [], // parsed answers waiting for the next frame
        frameAsked: false,
        run: null, // the request in flight
        sortKey: null,
        sortDir: 1,
    };

    // ---- What to check ----

    function chosenSuffixes() {
        const boxes = $("suffixes").querySelectorAll("input[type=checkbox]:checked");
        return [...new Set([...boxes].map((box) => box.value))];
    }

    // The names the text area and the suffixes make, each once. A token with a dot (a Chinese
    // full stop counts, and is sent as a dot) is a whole name; one without is a label, checked
    // under every chosen suffix.
    function namesToCheck() {
        const suffixes = chosenSuffixes();
        const seen = new Set();
        const names = [];
        let labelsWithoutSuffix = 0;
        const add = (name) => {
            const key = name.toLowerCase();
            if (!seen.has(key)) {
                seen.add(key);
                names.push(name);
            }
        };
        for (const token of $("names").value.split(SEPARATORS)) {
            if (!token) {
                continue;
            }
            const name = token.replace(IDEOGRAPHIC_DOTS, ".");
            if (name.includes(".")) {
                add(name);
            } else if (suffixes.length === 0) {
                ++labelsWithoutSuffix;
            } else {
                suffixes.forEach((suffix) => add(token + "." + suffix));
            }
        }
        return { names, labelsWithoutSuffix };
    }

    function showCount() {
        const { names, labelsWithoutSuffix } = namesToCheck();
        const count = $("count");
        let text = "共 " + names.length + " 个域名";
        let over = false;
        if (labelsWithoutSuffix > 0) {
            text += "；只写名称的 " + labelsWithoutSuffix + " 项需要至少选择一个后缀";
            over = true;
        }
        if (names.length > state.bulkMax) {
            text += "，超过一次最多 " + state.bulkMax + " 个的限制，请分批查询";
            over = true;
        }
        count.textContent = text;
        count.classList.toggle("over", over);
        return { names, ok: !over && names.length > 0 };
    }

    function addSuffix() {
        const input = $("more");
        const suffix = input.value.trim().replace(/^\.+/, "").toLowerCase();
        if (!suffix) {
            return;
        }
        if (!/^[^\s.,;\u3001\uff0c\uff1b]+(\.[^\s.,;\u3001\uff0c\uff1b]+)*$/u.test(suffix)) {
            say("后缀 " + suffix + " 的写法不对", true);
            return;
        }
        if (state.knownSuffixes && !state.knownSuffixes.has(suffix)) {
            say("查询服务不支持后缀 ." + suffix, true);
            return;
        }
        const existing = [...$("suffixes").querySelectorAll("input")].find(
            (box) => box.value === suffix,
        );
        if (existing) {
            existing.checked = true;
        } else {
            const label = document.createElement("label");
            const box = document.createElement("input");
            box.type = "checkbox";
            box.value = suffix;
            box.checked = true;
            label.append(box, "." + suffix);
            $("suffixes").append(label);
        }
        input.value = "";
        say("");
        showCount();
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
            const suffixes = (body.suffixes || []).map((entry) => String(entry.suffix));
            state.knownSuffixes = new Set(suffixes);
            const list = $("known-suffixes");
            list.replaceChildren();
            for (const suffix of suffixes.sort()) {
                const option = document.createElement("option");
                option.value = suffix;
                list.append(option);
            }
            showCount();
        } catch (error) {
            // The page still works with the defaults; the check itself reports a dead service.
        }
    }

    // ---- One answer as the table and the CSV show it ----

    function day(timestamp) {
        return typeof timestamp === "string" && /^\d{4}-\d\d-\d\d/.test(timestamp)
            ? timestamp.slice(0, 10)
            : "";
    }

    function lapseText(lapse) {
        if (!lapse || !day(lapse.earliest_free)) {
            return "";
        }
        const stage = STAGE_WORDS[lapse.stage] || lapse.stage || "";
        return (lapse.estimate === false ? "" : "约 ") + day(lapse.earliest_free) +
            (stage ? "（" + stage + "）" : "");
    }

    // The cells of a row: text, hover text and the value sorted by.
    function cellsOf(answer) {
        const verdict = VERDICTS.includes(answer.verdict) ? answer.verdict : "unknown";
        const why = answer.reason || answer.error || "";
        const statuses = Array.isArray(answer.status) ? answer.status.join(", ") : "";
        const lapse = answer.lapse || null;
        const shown = answer.unicode || answer.name || answer.input || "";
        return {
            unicode: { text: shown, title: answer.name || "", sort: shown },
            verdict: { text: VERDICT_WORDS[verdict], title: why, sort: VERDICTS.indexOf(verdict) },
            expires: { text: day(answer.expires_at), title: "", sort: day(answer.expires_at) },
            status: { text: statuses || why, title: statuses || why, sort: statuses || why },
            registrar: {
                text: answer.registrar || "",
                title: answer.registrar || "",
                sort: answer.registrar || "",
            },
            lapse: {
                text: lapseText(lapse),
                title: lapse && lapse.basis ? "依据：" + lapse.basis : "",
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
    // Rows per chunk of the list; page.css gives an unseen chunk the height of this many.
    const CHUNK_ROWS = 100;

    function makeRowElement() {
        const element = document.createElement("div");
        element.setAttribute("role", "row");
        for (const column of COLUMNS) {
            const cell = document.createElement("span");
            cell.className = column;
            cell.setAttribute("role", "cell");
            element.append(cell);
        }
        return element;
    }

    function fillRow(row) {
        row.cells = cellsOf(row.answer);
        row.verdict = VERDICTS.includes(row.answer.verdict) ? row.answer.verdict : "unknown";
        row.element.className = "row v-" + row.verdict;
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
        return !$("only-free").checked || row.verdict === "free";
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
        showProgress();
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

    // ---- The request ----

    function seconds(ms) {
        const s = ms / 1000;
        if (s < 60) {
            return s.toFixed(1) + " 秒";
        }
        const whole = Math.floor(s);
        return Math.floor(whole / 60) + " 分 " + String(whole % 60).padStart(2, "0") + " 秒";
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
    }

    function say(text, isError) {
        $("message").textContent = text;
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

    function takeLine(line) {
        if (!line.trim()) {
            return;
        }
        try {
            const answer = JSON.parse(line);
            if (answer && typeof answer === "object" && "event" in answer) {
                // Not an answer: a registry making names wait is said; others are left out.
                if (answer.event === "wait" && typeof answer.registry === "string") {
                    const wait = Number(answer.seconds) || 0;
                    say(answer.waiting > 0 && wait > 0
                        ? "正在等待 " + answer.registry + "，约 " + Math.round(wait) + " 秒"
                        : "");
                }
            } else if (answer && typeof answer === "object") {
                state.pending.push(answer);
                askFrame();
            }
        } catch (error) {
            // a line the page cannot read is left out; the run then ends short and says so
        }
    }

    // Sends `names` in one request; a retry keeps the table, a new check starts it afresh.
    async function check(names, retry) {
        if (state.run || names.length === 0) {
            return;
        }
        if (!retry) {
            clearRows();
        }
        const controller = new AbortController();
        const run = { controller, total: names.length, done: 0, began: performance.now() };
        state.run = run;
        run.ticker = setInterval(showProgress, 200);
        $("start").disabled = true;
        $("stop").disabled = false;
        say(retry ? "正在重新查询 " + names.length + " 个域名" : "");
        showProgress();
        try {
            const response = await fetch("/v1/check", {
                method: "POST",
                headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
                body: JSON.stringify(names),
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
                ? null // the stop button says what happened
                : ["与查询服务的连接中断", true];
        }
        run.over = true;
        askFrame(); // ends the run once the rows that came are shown
    }

    function endRun() {
        const run = state.run;
        clearInterval(run.ticker);
        showProgress();
        state.run = null;
        $("start").disabled = false;
        $("stop").disabled = true;
        showProgress();
        const missing = run.total - run.done;
        if (run.note) {
            say(run.note[0], run.note[1]);
        } else if (run.controller.signal.aborted) {
            say("已停止，" + missing + " 个域名没有查询", false);
        } else if (missing > 0) {
            say("查询服务中途断开，" + missing + " 个域名没有结果", true);
        } else {
            say("查询完毕");
        }
    }

    function startClicked() {
        const { names, ok } = showCount();
        if (state.run) {
            return;
        }
        if (names.length === 0) {
            say("请先输入要查询的域名", true);
            return;
        }
        if (!ok) {
            say("没有发送查询", true); // the count line says why
            return;
        }
        check(names, false);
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
        check(names, true);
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
        $("names").addEventListener("input", showCount);
        $("suffixes").addEventListener("change", showCount);
        $("add-suffix").addEventListener("click", addSuffix);
        $("more").addEventListener("keydown", (event) => {
            if (event.key === "Enter") {
                event.preventDefault();
                addSuffix();
            }
        });
        $("start").addEventListener("click", startClicked);
        $("stop").addEventListener("click", stopClicked);
        $("retry").addEventListener("click", retryClicked);
        $("export").addEventListener("click", exportClicked);
        $("copy-free").addEventListener("click", copyFreeClicked);
        $("only-free").addEventListener("change", layoutRows);
        for (const heading of document.querySelectorAll("#results [data-key]")) {
            heading.addEventListener("click", () => sortBy(heading.dataset.key));
        }
        document.addEventListener("keydown", (event) => {
            if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                event.preventDefault();
                startClicked();
            }
        });
        showCount();
        showProgress();
        loadSuffixes();
    }

    init();
})();
