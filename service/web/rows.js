// The result rows: one answer's cells, the rows' elements in chunks, their order, the filter,
// and answers taken in as they come.
import { $ } from "./dom.js";
import { reducedNote } from "./names.js";
import {
    SOURCE_WORDS, VERDICTS, VERDICT_WORDS, day, lapseBasis, lapseText, reasonWords,
    restrictionWords, zhOf,
} from "./words.js";

export const COLUMNS = ["unicode", "verdict", "expires", "status", "registrar", "lapse", "source"];
const COLUMN_WORDS = ["域名", "结果", "到期日", "状态", "注册商", "预计可注册", "来源"];
// Rows per chunk of the list; page.css gives an unseen chunk the height of this many.
const CHUNK_ROWS = 100;

const collator = new Intl.Collator("zh-CN", { numeric: true });

// ---- One answer as the table and the CSV show it ----

function suffixOf(state, answer) {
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
function statusCell(state, answer, note) {
    const parts = [];
    const originals = [];
    if (Array.isArray(answer.status) && answer.status.length > 0) {
        for (const status of answer.status.map(String)) {
            const entry = zhOf(state.codes, "statuses", status);
            parts.push(entry ? entry.zh : status);
            if (entry) {
                originals.push(status);
            }
        }
    } else {
        const why = reasonWords(state.codes, answer);
        if (why.text) {
            parts.push(why.text);
        }
        if (why.english) {
            originals.push(why.english);
        }
    }
    let restricted = typeof answer.restricted === "string" ? answer.restricted : "";
    if (!restricted) {
        const info = state.suffixInfo && state.suffixInfo.get(suffixOf(state, answer));
        restricted = info ? info.restricted : "";
    }
    if (restricted) {
        parts.push(restrictionWords(state.codes, restricted));
    }
    if (note) {
        parts.push(note);
    }
    const text = parts.join("；");
    const title = originals.length > 0 ? text + "\n（原文：" + originals.join(", ") + "）" : text;
    return { text, title, sort: text };
}

// The cells of a row: text, hover text and the value sorted by.
function cellsOf(state, answer, note) {
    const verdict = VERDICTS.includes(answer.verdict) ? answer.verdict : "unknown";
    const status = statusCell(state, answer, note);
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
            text: lapseText(state.codes, lapse),
            title: lapseBasis(state.codes, lapse),
            sort: lapse ? day(lapse.earliest_free) : "",
        },
        source: {
            text: SOURCE_WORDS[answer.source] || answer.source || "",
            title: answer.registry || "",
            sort: answer.source || "",
        },
    };
}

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

export function fillRow(state, row) {
    const answer = row.answer;
    const fromService = answer.reduced_from === "url" || answer.reduced_from === "email"
        ? reducedNote(answer.reduced_from, "")
        : "";
    row.cells = cellsOf(state, answer, state.notes.get(answer.input) || fromService);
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

// ---- Rows in order, in chunks ----

function compareRows(state, a, b) {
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
function sortedPlace(state, row) {
    let low = 0;
    let high = state.rows.length;
    while (low < high) {
        const middle = (low + high) >> 1;
        if (compareRows(state, state.rows[middle], row) <= 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

export function shown(state, row) {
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
function placeElement(state, row, index) {
    if (row.element.isConnected) {
        detach(row.element);
    }
    if (!shown(state, row)) {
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
export function layoutRows(state) {
    const all = document.createDocumentFragment();
    let chunk = null;
    for (const row of state.rows) {
        if (shown(state, row)) {
            if (!chunk || chunk.childElementCount >= CHUNK_ROWS) {
                chunk = newChunk(all);
            }
            chunk.append(row.element);
        }
    }
    $("rows").replaceChildren(all);
}

// One answer into its row: a new row, or the row of a name asked again.
export function takeAnswer(state, answer) {
    let row = state.byInput.get(answer.input);
    const isNew = !row;
    if (isNew) {
        row = { element: makeRowElement(), order: state.rowOrder++ };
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
    fillRow(state, row);
    ++state.counts[row.verdict];
    let index;
    if (state.sortKey) {
        index = sortedPlace(state, row);
        state.rows.splice(index, 0, row);
    } else if (isNew) {
        index = state.rows.push(row) - 1;
    } else if (shown(state, row) === row.element.isConnected) {
        return; // stays where it is
    } else {
        index = state.rows.indexOf(row);
    }
    placeElement(state, row, index);
}

export function clearRows(state) {
    state.rows = [];
    state.byInput.clear();
    state.pending = [];
    VERDICTS.forEach((v) => (state.counts[v] = 0));
    $("rows").replaceChildren();
}

export function sortBy(state, key) {
    state.sortDir = state.sortKey === key ? -state.sortDir : 1;
    state.sortKey = key;
    for (const heading of document.querySelectorAll("#results [data-key]")) {
        if (heading.dataset.key === key) {
            heading.setAttribute("aria-sort", state.sortDir > 0 ? "ascending" : "descending");
        } else {
            heading.removeAttribute("aria-sort");
        }
    }
    state.rows.sort((a, b) => compareRows(state, a, b));
    layoutRows(state);
}

// A tap or a click on a row opens its details (the card layout shows them only then).
export function rowClicked(event) {
    const element = event.target.closest(".row");
    if (!element || !element.rowData) {
        return;
    }
    const row = element.rowData;
    row.open = !row.open;
    element.classList.toggle("open", row.open);
    element.setAttribute("aria-expanded", String(row.open));
}
