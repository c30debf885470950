<?php
// The reference check-in script. It answers the player's start-up POST (form
// field "ver") with exactly
//     "Kestrune:Begin" . payload . "Kestrune:End"
// where the payload is the serialized reply XOR-ed with the shared key and then
// zlib-compressed (XOR first, compression second). Nothing may follow the end
// marker, so this file has no closing tag.
//
// The reply's fields and the key come from settings.ini.php beside this script,
// or from the file named by the environment variable KESTRUNE_CHECKIN_SETTINGS.

$file = getenv('KESTRUNE_CHECKIN_SETTINGS');
if ($file === false || $file === '') {
    $file = __DIR__ . '/settings.ini.php';
}
$settings = @parse_ini_file($file, false, INI_SCANNER_RAW);
if ($settings === false) {
    http_response_code(500);
    error_log("init.php: cannot read the settings file $file");
    exit;
}

$key = hex2bin(isset($settings['key']) ? $settings['key'] : '');
if ($key === false || strlen($key) === 0) {
    http_response_code(500);
    error_log('init.php: the setting "key" must be non-empty hexadecimal');
    exit;
}

// The player's serialized text: a:N; then k:L;key;s:L;value; per entry.
function serialize_reply(array $fields)
{
    $out = 'a:' . count($fields) . ';';
    foreach ($fields as $name => $value) {
        $name = (string)$name;
        $value = (string)$value;
        $out .= 'k:' . strlen($name) . ';' . $name . ';s:' . strlen($value) . ';' . $value . ';';
    }
    return $out;
}

// "ver" echoes the player's version, so the reply always holds an array.
$reply = array('ver' => isset($_POST['ver']) ? (string)$_POST['ver'] : '');
foreach (array('error', 'errormsg', 'message', 'msg') as $name) {
    if (array_key_exists($name, $settings)) {
        $reply[$name] = $settings[$name];
    }
}
$text = serialize_reply($reply);
$mask = substr(str_repeat($key, intdiv(strlen($text), strlen($key)) + 1), 0, strlen($text));

$mode = isset($settings['payload']) ? $settings['payload'] : 'zlib';
if ($mode === 'empty') {
    $payload = '';
} elseif ($mode === 'notzlib') {
    $payload = 'this is not zlib data';
} else {
    $payload = gzcompress($text ^ $mask);
}

$envelope = isset($settings['envelope']) ? $settings['envelope'] : 'exact';
$tag = $envelope === 'lowercase' ? 'kestrune' : 'Kestrune';
$trailer = $envelope === 'newline' ? "\r\n" : '';

header('Content-Type: application/octet-stream');
echo $tag, ':Begin', $payload, $tag, ':End', $trailer;
