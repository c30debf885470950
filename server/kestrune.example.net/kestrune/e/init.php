<?php
// The reference check-in script. It answers the player's start-up POST (form
// field "ver") with exactly
//     "Kestrune:Begin" . payload . "Kestrune:End"
// where the payload is the serialized reply XOR-ed with the shared key and then
// zlib-compressed (XOR first, compression second). Nothing may follow the end
// marker, so this file has no closing tag.
//
// The reply's fields and the key come from the file named by KESTRUNE_CHECKIN_SETTINGS
// (a FastCGI parameter under PHP-FPM, an environment variable under php -S), or else
// from the development settings, settings.ini.php beside this script.
//
// A request that is not the player's gets a bare 4xx status and no reply; nothing here
// raises a PHP warning, whatever is posted.

function refuse($status)
{
    http_response_code($status);
    exit;
}

if (isset($_SERVER['REQUEST_METHOD']) && $_SERVER['REQUEST_METHOD'] !== 'POST') {
    refuse(405);
}
// One form field "ver", a short version text ("1.1").
if (count($_POST) !== 1 || count($_FILES) !== 0 || !isset($_POST['ver']) || !is_string($_POST['ver'])
    || preg_match('/\A[0-9A-Za-z._-]{1,32}\z/', $_POST['ver']) !== 1) {
    refuse(400);
}

$file = isset($_SERVER['KESTRUNE_CHECKIN_SETTINGS']) ? $_SERVER['KESTRUNE_CHECKIN_SETTINGS']
                                                     : getenv('KESTRUNE_CHECKIN_SETTINGS');
if ($file === false || $file === '') {
    $file = __DIR__ . '/settings.ini.php';
}
$settings = @parse_ini_file($file, false, INI_SCANNER_RAW);
if ($settings === false) {
    http_response_code(500);
    error_log("init.php: cannot read the settings file $file");
    exit;
}

$hex = isset($settings['key']) ? $settings['key'] : '';
if (!is_string($hex) || preg_match('/\A(?:[0-9A-Fa-f]{2})+\z/', $hex) !== 1) {
    http_response_code(500);
    error_log('init.php: the setting "key" must be non-empty hexadecimal');
    exit;
}
$key = hex2bin($hex);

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
$reply = array('ver' => $_POST['ver']);
foreach (array('error', 'errormsg', 'message', 'msg') as $name) {
    if (array_key_exists($name, $settings) && is_string($settings[$name])) {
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

$body = $tag . ':Begin' . $payload . $tag . ':End' . $trailer;
header('Content-Type: application/octet-stream');
header('Content-Length: ' . strlen($body));
echo $body;
