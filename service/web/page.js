// The bulk check page: gathers names, sends them in POST /v1/check requests of at most the
// service's bulk limit, and shows the NDJSON answers as they arrive; keeps the work across
// reloads. Every value from the service goes into the page as text, never as markup. This
// module holds the page's state and wires the controls to the modules that do the work, each
// of which is handed the state.
import { copyFree, exportRows } from "./csv.js";
import { $, say } from "./dom.js";
import { scheduleGrid, toggleGrid } from "./grid.js";
import { PAGE_MAX, namesToCheck } from "./names.js";
import { fillRow, layoutRows, rowClicked, shown, sortBy } from "./rows.js";
import {
    resultsUnsaved, restore, saveInput, saveInputSoon, saveResults, saveSuffixes,
} from "./storage.js";
import { askFrame, check, remaining, showProgress, stop } from "./stream.js";
import {
    addTypedSuffix, chosenSuffixes, fetchSuffixes, markAllRestricted, showSuffixInfo,
} from "./suffixes.js";
import { VERDICTS, fetchCodes } from "./words.js";

const state = {
    bulkMax: 10000,
    suffixInfo: null, // suffix → {suffix, unicode, type, restricted, routed}, once known
    codes: null, // the service's table of codes with their Chinese words, once known
    plan: [], // the names of the list last started, answered or not
    notes: new Map(), // name sent → what the page did to the typed text
    waits: new Map(), // registry → when its announced wait ends (performance.now())
    history: [], // the last runs, newest first
    filter: "", // the verdict shown alone, or every verdict
    search: "",
    rows: [], // every result row in the order shown
    byInput: new Map(), // the string sent → its row
    rowOrder: 0, // the next row's place in arrival order
    counts: Object.fromEntries(VERDICTS.map((v) => [v, 0])),
    pending: [], // parsed answers waiting for the next frame
    frameAsked: false,
    run: null, // the request in flight
    sortKey: null,
    sortDir: 1,
    timers: { count: 0, grid: 0, input: 0, results: 0, search: 0 },
};

// The names to check now, and the count line that says how many and whether they can go.
function showCount() {
    const plan = namesToCheck($("names").value, chosenSuffixes(state));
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
function inputChanged() {
    clearTimeout(state.timers.count);
    if ($("names").value.length > 20000) {
        state.timers.count = setTimeout(showCount, 150);
    } else {
        showCount();
    }
    saveInputSoon(state);
}

function suffixesChanged() {
    showCount();
    saveSuffixes();
}

function addSuffix() {
    const problem = addTypedSuffix(state, $("more").value);
    if (problem === null) {
        return;
    }
    if (problem) {
        say(problem, true);
        return;
    }
    $("more").value = "";
    say("");
    suffixesChanged();
}

async function loadSuffixes() {
    const known = await fetchSuffixes();
    if (!known) {
        return; // the page still works with the defaults
    }
    if (known.bulkMax > 0) {
        state.bulkMax = known.bulkMax;
    }
    state.suffixInfo = known.info;
    showSuffixInfo(state);
    showCount();
}

async function loadCodes() {
    const codes = await fetchCodes();
    if (codes) {
        state.codes = codes;
        state.rows.forEach((row) => fillRow(state, row));
        markAllRestricted(state);
        scheduleGrid(state);
    }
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
    saveInput(state);
    check(state, plan.names, plan);
}

function retryClicked() {
    const names = state.rows
        .filter((row) => row.verdict === "unknown")
        .map((row) => row.answer.input);
    check(state, names, null);
}

function filterChanged() {
    state.filter = VERDICTS.includes($("filter").value) ? $("filter").value : "";
    state.search = $("search").value.trim().toLowerCase();
    layoutRows(state);
    scheduleGrid(state);
}

function searchTyped() {
    clearTimeout(state.timers.search);
    state.timers.search = setTimeout(filterChanged, 200);
}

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
    $("stop").addEventListener("click", () => stop(state));
    $("resume").addEventListener("click", () => check(state, remaining(state), null));
    $("retry").addEventListener("click", retryClicked);
    $("export").addEventListener("click", () =>
        exportRows(state.rows.filter((row) => shown(state, row))));
    $("copy-free").addEventListener("click", () => copyFree(state.rows));
    $("filter").addEventListener("change", filterChanged);
    $("search").addEventListener("input", searchTyped);
    $("grid-view").addEventListener("click", () => toggleGrid(state));
    $("rows").addEventListener("click", rowClicked);
    $("rows").addEventListener("keydown", (event) => {
        if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            rowClicked(event);
        }
    });
    for (const heading of document.querySelectorAll("#results [data-key]")) {
        heading.addEventListener("click", () => sortBy(state, heading.dataset.key));
    }
    document.addEventListener("keydown", (event) => {
        if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
            event.preventDefault();
            startClicked();
        }
    });
    window.addEventListener("pagehide", () => {
        saveInput(state);
        if (resultsUnsaved(state)) {
            saveResults(state);
        }
    });
    if (restore(state)) {
        askFrame(state); // the kept answers, shown a frame's budget at a time
    }
    showCount();
    showProgress(state);
    loadCodes();
    loadSuffixes();
}

init();
