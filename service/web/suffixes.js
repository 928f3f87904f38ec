// The suffixes to check under: the boxes, the groups, a suffix typed under 其他后缀, and what
// the service says of each suffix (GET /v1/suffixes).
import { $ } from "./dom.js";
import { canonical, nameKey } from "./names.js";
import { restrictionWords } from "./words.js";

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

function groupMembers(state, group) {
    if (!state.suffixInfo) {
        return group === "common" ? COMMON : [];
    }
    return [...state.suffixInfo.values()]
        .filter((entry) => entry.routed && GROUPS[group](entry))
        .map((entry) => entry.suffix);
}

export function chosenSuffixes(state) {
    const boxes = $("suffixes").querySelectorAll("input[type=checkbox]:checked");
    const chosen = new Set([...boxes].map((box) => box.value));
    for (const box of $("groups").querySelectorAll("input:checked")) {
        groupMembers(state, box.dataset.group).forEach((suffix) => chosen.add(suffix));
    }
    return [...chosen];
}

export function suffixBox(suffix) {
    return [...$("suffixes").querySelectorAll("input")].find((box) => box.value === suffix);
}

export function addSuffixBox(state, suffix, checked) {
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = suffix;
    box.checked = checked;
    box.dataset.added = "1";
    const info = state.suffixInfo && state.suffixInfo.get(suffix);
    label.append(box, "." + (info && info.unicode ? info.unicode : suffix));
    $("suffixes").append(label);
    markRestricted(state, label, suffix);
    return box;
}

// A suffix typed under 其他后缀: its dot, its case and a Unicode spelling (中国) all lead to the
// suffix the service lists. The box is ticked (made when there is none); an error text when
// the suffix cannot be, "" when it was.
export function addTypedSuffix(state, typed) {
    let suffix = canonical(typed.trim()).name.replace(/^\.+/, "");
    if (!suffix) {
        return null;
    }
    if (!/^[^\s.,;\u3001\uff0c\uff1b]+(\.[^\s.,;\u3001\uff0c\uff1b]+)*$/u.test(suffix)) {
        return "后缀 " + suffix + " 的写法不对";
    }
    const routed = (name) => state.suffixInfo.has(name) && state.suffixInfo.get(name).routed;
    if (state.suffixInfo && !routed(suffix)) {
        const key = nameKey(suffix);
        if (!routed(key)) {
            return "查询服务不支持后缀 ." + suffix;
        }
        suffix = key;
    }
    const existing = suffixBox(suffix);
    if (existing) {
        existing.checked = true;
    } else {
        addSuffixBox(state, suffix, true);
    }
    return "";
}

// Marks a suffix reserved for some registrants (government bodies, schools, …).
function markRestricted(state, label, suffix) {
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
    label.title = restrictionWords(state.codes, info.restricted);
}

export function markAllRestricted(state) {
    for (const label of $("suffixes").querySelectorAll("label")) {
        markRestricted(state, label, label.querySelector("input").value);
    }
}

// What the service says of its suffixes: its bulk limit and each suffix's entry; null when it
// cannot be read (the page then works with its defaults; a check reports a dead service).
export async function fetchSuffixes() {
    try {
        const response = await fetch("/v1/suffixes", { cache: "no-store" });
        if (!response.ok) {
            return null;
        }
        const body = await response.json();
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
        const bulkMax = Number.isInteger(body.bulk_max) && body.bulk_max > 0 ? body.bulk_max : 0;
        return { bulkMax, info };
    } catch (error) {
        return null;
    }
}

// Shows what state.suffixInfo now holds: the suffixes offered as one types, restricted marks,
// the Unicode spelling of suffixes added before the list came, and each group's size.
export function showSuffixInfo(state) {
    const info = state.suffixInfo;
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
    markAllRestricted(state);
    // Suffixes added before the list came (kept from before a reload): their Unicode spelling
    // now that it is known.
    for (const box of $("suffixes").querySelectorAll("input[data-added]")) {
        const unicode = info.has(box.value) ? info.get(box.value).unicode : "";
        if (unicode && box.nextSibling && box.nextSibling.nodeType === Node.TEXT_NODE) {
            box.nextSibling.textContent = "." + unicode;
        }
    }
    for (const box of $("groups").querySelectorAll("input")) {
        box.parentNode.querySelector(".size").textContent =
            "（" + groupMembers(state, box.dataset.group).length + "）";
    }
}
