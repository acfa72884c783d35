--[[
SWUpdate handlers for two image types, "korrin-n32" and "korrin": they write
the board's microcontroller with korrin. SWUpdate loads handlers only from
the board's own files, never from an update: install this file in Lua's
path as korrin.lua and add to the integrator's swupdate_handlers.lua:

    require("korrin")

In sw-description, the N32 image first: "korrin" runs korrin with both.

    images: (
        { filename = "n32.hex"; type = "korrin-n32"; sha256 = "..."; },
        { filename = "main.hex"; type = "korrin"; sha256 = "..."; }
    );

korrin's lines go to SWUpdate's log at INFO as they come; when korrin fails,
its last line is logged as ERROR and the image fails. Settings: the KEY=value
lines of /etc/korrin/ota.conf, or of the file $KORRIN_OTA_CONF.
--]]
local swupdate = require("swupdate")

-- The N32 image that "korrin-n32" kept for "korrin": its file and the update
-- it came with. The daemon keeps this module between updates.
local n32 = nil

local function settings()
    local s = { KORRIN = "korrin", KORRIN_PORT = "/dev/ttyS8", KORRIN_RATE = "115200", KORRIN_DIR = "/" }
    local conf = io.open(os.getenv("KORRIN_OTA_CONF") or "/etc/korrin/ota.conf")
    if conf then
        for line in conf:lines() do
            local key, value = line:match("^%s*([%w_]+)=([^#]-)%s*$")
            if key then s[key] = value end
        end
        conf:close()
    end
    return s
end

local function quoted(word)
    return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- Removes a file that stage_image kept, and its directory.
local function unstage(path)
    if path then
        os.remove(path)
        os.remove(path:match("^(.*)/"))
    end
end

-- Keeps the image as file `name` in a directory of its own that mktemp makes
-- private: the file is written as root, and TMPDIR may be /tmp. Returns the
-- file's path, or nil.
local function stage_image(image, name)
    local mktemp = io.popen("mktemp -d " .. quoted(swupdate.tmpdir() .. "korrin-XXXXXX"))
    local dir = mktemp:read("l")
    mktemp:close()
    if not dir then
        swupdate.error("korrin: cannot make a directory in " .. swupdate.tmpdir())
        return nil
    end
    local path = dir .. "/" .. name
    local err, msg = image:copy2file(path)
    if err ~= 0 then
        swupdate.error("korrin: cannot stage " .. image.filename .. ": " .. tostring(msg))
        unstage(path)
        return nil
    end
    return path
end

-- The description of the update being installed, as SWUpdate unpacked it:
-- no hook tells a handler that a new update began, this does.
local function current_update()
    local file = io.open(swupdate.tmpdir() .. "sw-description")
    if not file then return nil end
    local text = file:read("a")
    file:close()
    return text
end

local function n32_handler(image)
    -- One left by an update that failed before "korrin" ran.
    if n32 then unstage(n32.path) end
    n32 = nil
    local path = stage_image(image, "n32.hex")
    if not path then return 1 end
    n32 = { path = path, update = current_update() }
    return 0
end

local function korrin_handler(image)
    -- Taken whatever happens next: it must not outlive this update.
    local staged = n32
    n32 = nil
    local n32_path = staged and staged.path
    local update = current_update()
    if n32_path and (not update or staged.update ~= update) then
        swupdate.warn("korrin: left out the N32 image of an earlier update")
        unstage(n32_path)
        n32_path = nil
    end
    local main = stage_image(image, "main.hex")
    if not main then
        unstage(n32_path)
        return 1
    end
    local s = settings()
    local command = "cd " .. quoted(s.KORRIN_DIR) .. " && exec " .. quoted(s.KORRIN) .. " "
        .. quoted(main) .. " " .. quoted(s.KORRIN_PORT) .. " " .. quoted(s.KORRIN_RATE)
    -- Without an N32 image korrin says which file it lacked if that target answers.
    if n32_path then command = command .. " " .. quoted(n32_path) end
    local run = io.popen(command)
    local last = ""
    for line in run:lines() do
        swupdate.info(line)
        last = line
    end
    local ok, how, status = run:close()
    unstage(main)
    unstage(n32_path)
    if ok then return 0 end
    swupdate.error("korrin: " .. (last ~= "" and last or how .. " " .. tostring(status)))
    return 1
end

swupdate.register_handler("korrin-n32", n32_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
swupdate.register_handler("korrin", korrin_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
