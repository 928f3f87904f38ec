// The page's words for what the service answers: verdicts, sources and stages, and the
// Chinese words of the service's codes (GET /v1/codes, passed in as `codes`; null until it
// has come, and then the service's English words are shown).

export const VERDICT_WORDS = {
    registered: "已注册",
    free: "未被注册",
    reserved: "保留",
    unknown: "查询出错",
    invalid: "名称无效",
};
export const VERDICTS = Object.keys(VERDICT_WORDS);
const STAGE_WORDS = { "redemption period": "赎回期", "pending delete": "待删除" };
export const SOURCE_WORDS = { rdap: "RDAP", whois: "WHOIS", cache: "缓存", override: "本地设定" };

// The table of codes with their Chinese words; null when the service has none.
export async function fetchCodes() {
    try {
        const response = await fetch("/v1/codes", { cache: "no-store" });
        if (!response.ok) {
            return null;
        }
        const body = await response.json();
        return body && typeof body === "object" ? body : null;
    } catch (error) {
        return null; // English words, as the answers give them
    }
}

export function day(timestamp) {
    return typeof timestamp === "string" && /^\d{4}-\d\d-\d\d/.test(timestamp)
        ? timestamp.slice(0, 10)
        : "";
}

function codeTable(codes, part) {
    const table = codes && codes[part];
    return table && typeof table === "object" ? table : {};
}

export function zhOf(codes, part, code) {
    const entry = typeof code === "string" ? codeTable(codes, part)[code] : null;
    return entry && typeof entry.zh === "string" && entry.zh ? entry : null;
}

export function lapseText(codes, lapse) {
    if (!lapse || !day(lapse.earliest_free)) {
        return "";
    }
    const stageEntry = zhOf(codes, "statuses", lapse.stage);
    const stage = stageEntry ? stageEntry.zh : STAGE_WORDS[lapse.stage] || lapse.stage || "";
    return (lapse.estimate === false ? "" : "约 ") + day(lapse.earliest_free) +
        (stage ? "（" + stage + "）" : "");
}

export function lapseBasis(codes, lapse) {
    if (!lapse) {
        return "";
    }
    // The rule by its code, or else by the English words the answer gives.
    let rule = zhOf(codes, "lapse_rules", lapse.rule);
    if (!rule && typeof lapse.basis === "string") {
        rule = Object.values(codeTable(codes, "lapse_rules")).find(
            (entry) => entry && entry.en === lapse.basis && typeof entry.zh === "string");
    }
    if (rule) {
        return "依据：" + rule.zh;
    }
    return lapse.basis ? "依据：" + lapse.basis : "";
}

// Why a check gave no verdict, in Chinese when the code is known: what happened and what to
// do; the service's English text otherwise.
export function reasonWords(codes, answer) {
    const english = answer.reason || answer.error || "";
    const entry = zhOf(codes, "reasons", answer.reason_code);
    if (!entry) {
        return { text: english, english: "" };
    }
    const advice = typeof entry.advice === "string" && entry.advice ? "，" + entry.advice : "";
    return { text: entry.zh + advice, english };
}

export function restrictionWords(codes, code) {
    const entry = codes && codes.restrictions && codes.restrictions[code];
    return entry && entry.zh ? entry.zh : "限特定注册人注册（" + code + "）";
}
