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

local stage = (os.getenv("TMPDIR") or "/tmp") .. "/korrin-"
local n32_staged = false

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

local function stage_image(image, name)
    local err, msg = image:copy2file(stage .. name)
    if err ~= 0 then
        swupdate.error("korrin: cannot stage " .. image.filename .. ": " .. tostring(msg))
    end
    return err
end

local function n32_handler(image)
    local err = stage_image(image, "n32.hex")
    n32_staged = err == 0
    return err
end

local function unstage()
    os.remove(stage .. "main.hex")
    os.remove(stage .. "n32.hex")
    n32_staged = false
end

local function korrin_handler(image)
    if stage_image(image, "main.hex") ~= 0 then
        unstage()
        return 1
    end
    local s = settings()
    local command = "cd " .. quoted(s.KORRIN_DIR) .. " && exec " .. quoted(s.KORRIN) .. " "
        .. quoted(stage .. "main.hex") .. " " .. quoted(s.KORRIN_PORT) .. " " .. quoted(s.KORRIN_RATE)
    -- Without an N32 image korrin says which file it lacked if that target answers.
    if n32_staged then command = command .. " " .. quoted(stage .. "n32.hex") end
    local run = io.popen(command)
    local last = ""
    for line in run:lines() do
        swupdate.info(line)
        last = line
    end
    local ok, how, status = run:close()
    unstage()
    if ok then return 0 end
    swupdate.error("korrin: " .. (last ~= "" and last or how .. " " .. tostring(status)))
    return 1
end

swupdate.register_handler("korrin-n32", n32_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
swupdate.register_handler("korrin", korrin_handler, swupdate.HANDLER_MASK.IMAGE_HANDLER)
