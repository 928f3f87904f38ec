// The page's document: elements by id, and the line that tells the user what happened.

export const $ = (id) => document.getElementById(id);

// Messages go to a live region: they are said when the state of a run changes, never while
// the user types.
export function say(text, isError) {
    if ($("message").textContent !== text) {
        $("message").textContent = text;
    }
    $("message").classList.toggle("error", Boolean(isError));
}
