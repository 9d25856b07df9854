/*
 * Provides country reference data: one raw-string literal of "code - name" lines and a map from
 * the same two-letter codes to simplified-Chinese names. The list is a single constant text that
 * readers split themselves. The literal begins right after the opening delimiter and ends with a
 * line break before the closing one. So the first line has no leading break and the last line is
 * terminated.
 */
#include "database/countries.hpp"

#include <unordered_map>

namespace korvane::database {

// One line per officially assigned ISO 3166-1 alpha-2 code, in code order: "CODE - English name".
const std::string_view kCountryList = R"(AD - Andorra
AE - United Arab Emirates
AF - Afghanistan
AG - Antigua and Barbuda
AI - Anguilla
AL - Albania
AM - Armenia
AO - Angola
AQ - Antarctica
AR - Argentina
AS - American Samoa
AT - Austria
AU - Australia
AW - Aruba
AX - Åland Islands
AZ - Azerbaijan
BA - Bosnia and Herzegovina
BB - Barbados
BD - Bangladesh
BE - Belgium
BF - Burkina Faso
BG - Bulgaria
BH - Bahrain
BI - Burundi
BJ - Benin
BL - Saint Barthélemy
BM - Bermuda
BN - Brunei Darussalam
BO - Bolivia (Plurinational State of)
BQ - Bonaire, Sint Eustatius and Saba
BR - Brazil
BS - Bahamas
BT - Bhutan
BV - Bouvet Island
BW - Botswana
BY - Belarus
BZ - Belize
CA - Canada
CC - Cocos (Keeling) Islands
CD - Congo (Democratic Republic of the)
CF - Central African Republic
CG - Congo
CH - Switzerland
CI - Côte d'Ivoire
CK - Cook Islands
CL - Chile
CM - Cameroon
CN - China
CO - Colombia
CR - Costa Rica
CU - Cuba
CV - Cabo Verde
CW - Curaçao
CX - Christmas Island
CY - Cyprus
CZ - Czechia
DE - Germany
DJ - Djibouti
DK - Denmark
DM - Dominica
DO - Dominican Republic
DZ - Algeria
EC - Ecuador
EE - Estonia
EG - Egypt
EH - Western Sahara
ER - Eritrea
ES - Spain
ET - Ethiopia
FI - Finland
FJ - Fiji
FK - Falkland Islands (Malvinas)
FM - Micronesia (Federated States of)
FO - Faroe Islands
FR - France
GA - Gabon
GB - United Kingdom
GD - Grenada
GE - Georgia
GF - French Guiana
GG - Guernsey
GH - Ghana
GI - Gibraltar
GL - Greenland
GM - Gambia
GN - Guinea
GP - Guadeloupe
GQ - Equatorial Guinea
GR - Greece
GS - South Georgia and the South Sandwich Islands
GT - Guatemala
GU - Guam
GW - Guinea-Bissau
GY - Guyana
HK - Hong Kong
HM - Heard Island and McDonald Islands
HN - Honduras
HR - Croatia
HT - Haiti
HU - Hungary
ID - Indonesia
IE - Ireland
IL - Israel
IM - Isle of Man
IN - India
IO - British Indian Ocean Territory
IQ - Iraq
IR - Iran (Islamic Republic of)
IS - Iceland
IT - Italy
JE - Jersey
JM - Jamaica
JO - Jordan
JP - Japan
KE - Kenya
KG - Kyrgyzstan
KH - Cambodia
KI - Kiribati
KM - Comoros
KN - Saint Kitts and Nevis
KP - Korea (Democratic People's Republic of)
KR - Korea (Republic of)
KW - Kuwait
KY - Cayman Islands
KZ - Kazakhstan
LA - Lao People's Democratic Republic
LB - Lebanon
LC - Saint Lucia
LI - Liechtenstein
LK - Sri Lanka
LR - Liberia
LS - Lesotho
LT - Lithuania
LU - Luxembourg
LV - Latvia
LY - Libya
MA - Morocco
MC - Monaco
MD - Moldova (Republic of)
ME - Montenegro
MF - Saint Martin (French part)
MG - Madagascar
MH - Marshall Islands
MK - North Macedonia
ML - Mali
MM - Myanmar
MN - Mongolia
MO - Macao
MP - Northern Mariana Islands
MQ - Martinique
MR - Mauritania
MS - Montserrat
MT - Malta
MU - Mauritius
MV - Maldives
MW - Malawi
MX - Mexico
MY - Malaysia
MZ - Mozambique
NA - Namibia
NC - New Caledonia
NE - Niger
NF - Norfolk Island
NG - Nigeria
NI - Nicaragua
NL - Netherlands
NO - Norway
NP - Nepal
NR - Nauru
NU - Niue
NZ - New Zealand
OM - Oman
PA - Panama
PE - Peru
PF - French Polynesia
PG - Papua New Guinea
PH - Philippines
PK - Pakistan
PL - Poland
PM - Saint Pierre and Miquelon
PN - Pitcairn
PR - Puerto Rico
PS - Palestine (State of)
PT - Portugal
PW - Palau
PY - Paraguay
QA - Qatar
RE - Réunion
RO - Romania
RS - Serbia
RU - Russian Federation
RW - Rwanda
SA - Saudi Arabia
SB - Solomon Islands
SC - Seychelles
SD - Sudan
SE - Sweden
SG - Singapore
SH - Saint Helena, Ascension and Tristan da Cunha
SI - Slovenia
SJ - Svalbard and Jan Mayen
SK - Slovakia
SL - Sierra Leone
SM - San Marino
SN - Senegal
SO - Somalia
SR - Suriname
SS - South Sudan
ST - Sao Tome and Principe
SV - El Salvador
SX - Sint Maarten (Dutch part)
SY - Syrian Arab Republic
SZ - Eswatini
TC - Turks and Caicos Islands
TD - Chad
TF - French Southern Territories
TG - Togo
TH - Thailand
TJ - Tajikistan
TK - Tokelau
TL - Timor-Leste
TM - Turkmenistan
TN - Tunisia
TO - Tonga
TR - Türkiye
TT - Trinidad and Tobago
TV - Tuvalu
TW - Taiwan (Province of China)
TZ - Tanzania (United Republic of)
UA - Ukraine
UG - Uganda
UM - United States Minor Outlying Islands
US - United States
UY - Uruguay
UZ - Uzbekistan
VA - Holy See (Vatican City State)
VC - Saint Vincent and the Grenadines
VE - Venezuela (Bolivarian Republic of)
VG - Virgin Islands (British)
VI - Virgin Islands (U.S.)
VN - Viet Nam
VU - Vanuatu
WF - Wallis and Futuna
WS - Samoa
YE - Yemen
YT - Mayotte
ZA - South Africa
ZM - Zambia
ZW - Zimbabwe
)";

// Built on the first call and kept until the process exits. A function-local static is initialised
// once even when several threads make the first call together; later calls only return the same
// reference. Keys are compared exactly, so only the upper-case form finds an entry: "CN" does and
// "cn" does not.
const std::unordered_map<std::string, std::string>& CountryNamesZh() {
  static const std::unordered_map<std::string, std::string> names = {
      {"AD", "安道尔"},
      {"AE", "阿联酋"},
      {"AF", "阿富汗"},
      {"AG", "安提瓜和巴布达"},
      {"AI", "安圭拉"},
      {"AL", "阿尔巴尼亚"},
      {"AM", "亚美尼亚"},
      {"AO", "安哥拉"},
      {"AQ", "南极洲"},
      {"AR", "阿根廷"},
      {"AS", "美属萨摩亚"},
      {"AT", "奥地利"},
      {"AU", "澳大利亚"},
      {"AW", "阿鲁巴"},
      {"AX", "奥兰群岛"},
      {"AZ", "阿塞拜疆"},
      {"BA", "波斯尼亚和黑塞哥维那"},
      {"BB", "巴巴多斯"},
      {"BD", "孟加拉"},
      {"BE", "比利时"},
      {"BF", "布基纳法索"},
      {"BG", "保加利亚"},
      {"BH", "巴林"},
      {"BI", "布隆迪"},
      {"BJ", "贝宁"},
      {"BL", "圣巴泰勒米岛"},
      {"BM", "百慕大"},
      {"BN", "文莱"},
      {"BO", "玻利维亚"},
      {"BQ", "博奈尔、圣尤斯特歇斯岛和萨巴"},
      {"BR", "巴西"},
      {"BS", "巴哈马"},
      {"BT", "不丹"},
      {"BV", "布维群岛"},
      {"BW", "博兹瓦那"},
      {"BY", "白俄罗斯"},
      {"BZ", "伯利兹"},
      {"CA", "加拿大"},
      {"CC", "科科斯群岛"},
      {"CD", "刚果（金）"},
      {"CF", "中非"},
      {"CG", "刚果（布）"},
      {"CH", "瑞士"},
      {"CI", "科特迪瓦"},
      {"CK", "库克群岛"},
      {"CL", "智利"},
      {"CM", "喀麦隆"},
      {"CN", "中国"},
      {"CO", "哥伦比亚"},
      {"CR", "哥斯达黎加"},
      {"CU", "古巴"},
      {"CV", "佛得角"},
      {"CW", "库拉索"},
      {"CX", "圣诞岛"},
      {"CY", "塞浦路斯"},
      {"CZ", "捷克"},
      {"DE", "德国"},
      {"DJ", "吉布提"},
      {"DK", "丹麦"},
      {"DM", "多米尼克"},
      {"DO", "多米尼加共和国"},
      {"DZ", "阿尔及利亚"},
      {"EC", "厄瓜多尔"},
      {"EE", "爱沙尼亚"},
      {"EG", "埃及"},
      {"EH", "西撒哈拉"},
      {"ER", "厄立特里亚"},
      {"ES", "西班牙"},
      {"ET", "埃塞俄比亚"},
      {"FI", "芬兰"},
      {"FJ", "斐济"},
      {"FK", "福克兰群岛(马尔维纳斯)"},
      {"FM", "密克罗尼西亚"},
      {"FO", "法罗群岛"},
      {"FR", "法国"},
      {"GA", "加蓬"},
      {"GB", "英国"},
      {"GD", "格林纳达"},
      {"GE", "格鲁吉亚"},
      {"GF", "法属圭亚那"},
      {"GG", "根西岛"},
      {"GH", "加纳"},
      {"GI", "直布罗陀"},
      {"GL", "格陵兰"},
      {"GM", "冈比亚"},
      {"GN", "几内亚"},
      {"GP", "瓜德罗普"},
      {"GQ", "赤道几内亚"},
      {"GR", "希腊"},
      {"GS", "南乔治亚岛和南桑德韦奇岛"},
      {"GT", "瓜地马拉"},
      {"GU", "关岛"},
      {"GW", "几内亚比绍"},
      {"GY", "圭亚那"},
      {"HK", "中国香港"},
      {"HM", "赫德岛与麦克唐纳群岛"},
      {"HN", "洪都拉斯"},
      {"HR", "克罗地亚"},
      {"HT", "海地"},
      {"HU", "匈牙利"},
      {"ID", "印度尼西亚"},
      {"IE", "爱尔兰"},
      {"IL", "以色列"},
      {"IM", "曼岛"},
      {"IN", "印度"},
      {"IO", "英属印度洋领地"},
      {"IQ", "伊拉克"},
      {"IR", "伊朗"},
      {"IS", "冰岛"},
      {"IT", "意大利"},
      {"JE", "泽西岛"},
      {"JM", "牙买加"},
      {"JO", "约旦"},
      {"JP", "日本"},
      {"KE", "肯尼亚"},
      {"KG", "吉尔吉斯坦"},
      {"KH", "柬埔塞"},
      {"KI", "基里巴斯"},
      {"KM", "科摩罗"},
      {"KN", "圣基茨和尼维斯"},
      {"KP", "朝鲜"},
      {"KR", "韩国"},
      {"KW", "科威特"},
      {"KY", "开曼群岛"},
      {"KZ", "哈萨克斯坦"},
      {"LA", "老挝"},
      {"LB", "黎巴嫩"},
      {"LC", "圣路西亚"},
      {"LI", "列支敦士登"},
      {"LK", "斯里兰卡"},
      {"LR", "利比里亚"},
      {"LS", "莱索托"},
      {"LT", "立陶宛"},
      {"LU", "卢森堡"},
      {"LV", "拉脱维亚"},
      {"LY", "利比亚"},
      {"MA", "摩洛哥"},
      {"MC", "摩纳哥"},
      {"MD", "摩尔多瓦"},
      {"ME", "黑山"},
      {"MF", "法属圣马丁"},
      {"MG", "马达加斯加"},
      {"MH", "马绍尔群岛"},
      {"MK", "北马其顿"},
      {"ML", "马里"},
      {"MM", "缅甸"},
      {"MN", "蒙古"},
      {"MO", "中国澳门"},
      {"MP", "北马里亚纳群岛"},
      {"MQ", "马提尼克"},
      {"MR", "毛里塔尼亚"},
      {"MS", "蒙塞拉特岛"},
      {"MT", "马尔他"},
      {"MU", "毛里求斯"},
      {"MV", "马尔代夫"},
      {"MW", "马拉维"},
      {"MX", "墨西哥"},
      {"MY", "马来西亚"},
      {"MZ", "莫桑比克"},
      {"NA", "纳米比亚"},
      {"NC", "新喀里多尼亚"},
      {"NE", "尼日尔"},
      {"NF", "诺福克岛"},
      {"NG", "尼日利亚"},
      {"NI", "尼加拉瓜"},
      {"NL", "荷兰"},
      {"NO", "挪威"},
      {"NP", "尼泊尔"},
      {"NR", "瑙鲁"},
      {"NU", "纽埃"},
      {"NZ", "新西兰"},
      {"OM", "阿曼"},
      {"PA", "巴拿马"},
      {"PE", "秘鲁"},
      {"PF", "法属玻利尼西亚"},
      {"PG", "巴布亚新几内亚"},
      {"PH", "菲律宾"},
      {"PK", "巴基斯坦"},
      {"PL", "波兰"},
      {"PM", "圣皮埃尔和密克隆"},
      {"PN", "皮特克恩"},
      {"PR", "波多黎各"},
      {"PS", "巴勒斯坦"},
      {"PT", "葡萄牙"},
      {"PW", "帕劳"},
      {"PY", "巴拉圭"},
      {"QA", "卡塔尔"},
      {"RE", "留尼汪"},
      {"RO", "罗马尼亚"},
      {"RS", "塞尔维亚"},
      {"RU", "俄罗斯"},
      {"RW", "卢旺达"},
      {"SA", "沙特阿拉伯"},
      {"SB", "所罗门群岛"},
      {"SC", "塞舌尔"},
      {"SD", "苏丹"},
      {"SE", "瑞典"},
      {"SG", "新加坡"},
      {"SH", "圣赫勒拿-阿森松-特里斯坦达库尼亚"},
      {"SI", "斯洛文尼亚"},
      {"SJ", "斯瓦尔巴特和扬马延岛"},
      {"SK", "斯洛伐克"},
      {"SL", "塞拉利昂"},
      {"SM", "圣马力诺市"},
      {"SN", "塞内加尔"},
      {"SO", "索马里"},
      {"SR", "苏里南"},
      {"SS", "南苏丹"},
      {"ST", "圣多美和普林西比"},
      {"SV", "萨尔瓦多"},
      {"SX", "荷属圣马丁"},
      {"SY", "叙利亚"},
      {"SZ", "斯威士兰"},
      {"TC", "特克斯和凯科斯群岛"},
      {"TD", "乍得"},
      {"TF", "法属南半球领地"},
      {"TG", "多哥"},
      {"TH", "泰国"},
      {"TJ", "塔吉克斯坦"},
      {"TK", "托克劳"},
      {"TL", "东帝汶"},
      {"TM", "土库曼斯坦"},
      {"TN", "突尼斯"},
      {"TO", "汤加"},
      {"TR", "土耳其"},
      {"TT", "特里尼达和多巴哥"},
      {"TV", "图瓦卢"},
      {"TW", "中国台湾"},
      {"TZ", "坦桑尼亚"},
      {"UA", "乌克兰"},
      {"UG", "乌干达"},
      {"UM", "美国本土外小岛屿"},
      {"US", "美国"},
      {"UY", "乌拉圭"},
      {"UZ", "乌兹别克斯坦"},
      {"VA", "梵蒂冈"},
      {"VC", "圣文森特和格林纳丁斯"},
      {"VE", "委内瑞拉"},
      {"VG", "英属维尔京群岛"},
      {"VI", "美属维尔京群岛"},
      {"VN", "越南"},
      {"VU", "瓦努阿图"},
      {"WF", "瓦利斯和富图纳"},
      {"WS", "萨摩亚"},
      {"YE", "也门"},
      {"YT", "马约特"},
      {"ZA", "南非"},
      {"ZM", "赞比亚"},
      {"ZW", "津巴布韦"},
  };
  // The map is const and never changed after construction, so references and iterators taken from
  // it stay valid for the life of the process.
  return names;
}

}  // namespace korvane::database
