-- Stands in for SWUpdate's Lua module in the contract tests of korrin.lua:
-- the log calls append "LEVEL text" lines to $STUB_SWLOG (progress_update
-- "PROGRESS n"), tmpdir() is
-- $STUB_TMPDIR, and getversion() exists only when $STUB_VERSION names a
-- release (YEAR.MONTH.PATCH), as SWUpdate's own depends on its release.
local M = { HANDLER_MASK = { IMAGE_HANDLER = 1, FILE_HANDLER = 2, SCRIPT_HANDLER = 4 } }
M.handlers = {}

local function logger(level)
    return function(text)
        local log = assert(io.open(os.getenv("STUB_SWLOG"), "a"))
        log:write(level, " ", text, "\n")
        log:close()
    end
end
M.info, M.warn, M.error, M.trace, M.debug = logger("INFO"), logger("WARN"), logger("ERROR"),
    logger("TRACE"), logger("DEBUG")
-- The percentage of the running step, logged as "PROGRESS n".
function M.progress_update(percent)
    assert(type(percent) == "number" and percent >= 0 and percent <= 100)
    logger("PROGRESS")(tostring(percent))
end

function M.tmpdir() return os.getenv("STUB_TMPDIR") .. "/" end

function M.register_handler(name, fn, mask)
    assert(type(fn) == "function" and mask == M.HANDLER_MASK.IMAGE_HANDLER)
    M.handlers[name] = fn
end

local release = os.getenv("STUB_VERSION")
if release and release ~= "" then
    local y, m, p = release:match("^(%d+)%.(%d+)%.(%d+)$")
    y, m, p = tonumber(y), tonumber(m), tonumber(p)
    function M.getversion()
        return { y, m, p, version = y, patchlevel = m, sublevel = p }
    end
end

return M
