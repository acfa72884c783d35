-- Runs korrin.lua's handlers as SWUpdate would, in one Lua state (one
-- update, or several in a daemon that keeps one state):
--   lua driver.lua STUB_DIR ADAPTER_DIR STEP...
-- STEP is desc:TEXT (the update's sw-description in tmpdir), or
-- HANDLER:FILE (an image of type HANDLER whose content is FILE); prints
-- "HANDLER returned N" for each. The interpreter closes the state at the end.
package.path = arg[1] .. "/?.lua;" .. arg[2] .. "/?.lua;" .. package.path
local swupdate = require("swupdate")
require("korrin")

for i = 3, #arg do
    local kind, what = arg[i]:match("^([^:]+):(.*)$")
    if kind == "desc" then
        local f = assert(io.open(swupdate.tmpdir() .. "sw-description", "w"))
        f:write(what)
        f:close()
    else
        local image = { filename = what:match("[^/]*$") }
        function image.copy2file(self, path)
            local from = io.open(what, "rb")
            local to = io.open(path, "wb")
            if not (from and to) then return 1, "cannot copy" end
            to:write(from:read("*a"))
            from:close()
            to:close()
            return 0
        end
        print(kind .. " returned " .. tostring(swupdate.handlers[kind](image)))
    end
end
