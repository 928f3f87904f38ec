// Kept across reloads in the browser's local storage: the input, the suffixes, the results and
// the last runs. Whatever else is found there is passed over.
import { $ } from "./dom.js";
import { addSuffixBox, suffixBox } from "./suffixes.js";
import { VERDICTS, VERDICT_WORDS } from "./words.js";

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

const isText = (value) => typeof value === "string";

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

export function saveInputSoon(state) {
    clearTimeout(state.timers.input);
    state.timers.input = setTimeout(() => saveInput(state), 400);
}

export function saveInput(state) {
    clearTimeout(state.timers.input);
    const text = $("names").value;
    store(STORE.input, text.length <= INPUT_KEPT ? text : "");
}

export function saveSuffixes() {
    const boxes = [...$("suffixes").querySelectorAll("input")];
    store(STORE.suffixes, {
        checked: boxes.filter((box) => box.checked).map((box) => box.value),
        added: boxes.filter((box) => box.dataset.added).map((box) => box.value),
        groups: [...$("groups").querySelectorAll("input:checked")].map((b) => b.dataset.group),
    });
}

export function saveResultsSoon(state) {
    if (!state.timers.results) {
        state.timers.results = setTimeout(() => saveResults(state), 1000);
    }
}

// Whether results wait to be saved.
export function resultsUnsaved(state) {
    return Boolean(state.timers.results);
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

export function saveResults(state) {
    clearTimeout(state.timers.results);
    state.timers.results = 0;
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

// Puts back what was kept: the input, the suffixes, the runs, and the answers, which go into
// state.pending to be shown as arriving answers are. True when answers came back.
export function restore(state) {
    const input = readStored(STORE.input);
    if (isText(input)) {
        $("names").value = input;
    }
    const suffixes = readStored(STORE.suffixes);
    if (suffixes && typeof suffixes === "object") {
        const list = (value) => (Array.isArray(value) ? value.filter(isText) : []);
        for (const suffix of list(suffixes.added)) {
            if (!suffixBox(suffix) && /^[^\s,;]+$/.test(suffix)) {
                addSuffixBox(state, suffix, false);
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
    let answers = false;
    const results = readStored(STORE.results);
    if (results && typeof results === "object" && Array.isArray(results.answers)) {
        state.plan = Array.isArray(results.plan) ? results.plan.filter(isText) : [];
        state.notes = new Map(Array.isArray(results.notes)
            ? results.notes.filter((n) => Array.isArray(n) && n.length === 2 &&
                isText(n[0]) && isText(n[1]))
            : []);
        for (const answer of results.answers) {
            if (answer && typeof answer === "object" && isText(answer.input)) {
                state.pending.push(answer);
            }
        }
        answers = true;
    }
    const history = readStored(STORE.history);
    state.history = Array.isArray(history)
        ? history.filter((run) => run && typeof run === "object" && isText(run.at))
            .slice(0, HISTORY_RUNS)
        : [];
    showHistory(state);
    return answers;
}

// Adds the run just ended to the last runs.
export function remember(state) {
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
    showHistory(state);
}

// 最近查询: each run with a button that fills its names in again (as typing them would).
function showHistory(state) {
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
                $("names").dispatchEvent(new Event("input"));
            });
            item.append(" ", again);
        }
        items.append(item);
    }
    list.replaceChildren(items);
    $("history").hidden = state.history.length === 0;
}
