/*
 * Holds the landing page's default stylesheet as one compile-time string and hands out a view of
 * it. The cascade decides which rules count: at equal specificity the later declaration wins, so a
 * value edited only in the first pass has no effect where the second sets the same property. For
 * h1, "fadeIn 1s" gives way to "bob 3s". The narrow-screen block has to follow the base rules in
 * the second pass too, or li would go back from 90% to 80% wide. The body gradient runs from
 * #6e7dff to #00b5e2, the two colours pixelAt mixes for the icon, so change them together.
 */
#include "web/landing_css.h"

namespace web {

namespace {

// Two passes over the same rules: the second repeats every selector, adds the
// continuous animations and, coming later, wins wherever the two differ.
constexpr std::string_view kDefaultCSS = R"css(
/* 基础设置 */
body {
    font-family: Arial, sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #fff;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    margin: 0;
    padding: 0;
    display: flex;
    flex-direction: column;
    justify-content: center;
    align-items: center;
    min-height: 100vh;
    text-align: center;
    -webkit-font-smoothing: antialiased;
}

::selection {
    background: rgba(255, 255, 255, 0.3);
    color: #fff;
}

/* 标题样式 */
h1 {
    font-size: 4.5em;
    font-weight: bold;
    line-height: 1.2;
    color: #fff;
    letter-spacing: 2px;
    text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.3);
    margin-bottom: 20px;
    animation: fadeIn 1s ease-in-out;
}

h2 {
    font-size: 2.8em;
    color: #fff;
    margin-bottom: 15px;
    animation: fadeIn 1s ease-in-out;
}

/* 列表样式 */
ul {
    list-style-type: none;
    width: 100%;
    padding: 0;
    margin: 0;
}

li {
    background: rgba(255, 255, 255, 0.15);
    margin: 15px auto;
    padding: 25px;
    border-radius: 20px;
    width: 80%;
    max-width: 600px;
    font-size: 1.6em;
    box-sizing: border-box;
    -webkit-backdrop-filter: blur(10px);
    backdrop-filter: blur(10px);
    transition: transform 0.3s ease, box-shadow 0.3s ease;
}

li:hover {
    transform: translateY(-5px) scale(1.05);
    box-shadow: 0 10px 20px rgba(0, 0, 0, 0.2);
}

/* 链接样式 */
a {
    display: inline-block;
    color: #fff;
    text-decoration: none;
    font-weight: bold;
    font-size: 1.5em;
    padding: 10px 20px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.1);
    transition: background 0.3s ease, transform 0.3s ease;
}

a:focus-visible {
    outline: 2px solid #fff;
    outline-offset: 4px;
}

a:hover {
    background: rgba(255, 255, 255, 0.3);
    transform: scale(1.1);
}

/* 段落样式 */
p {
    font-size: 1.5em;
    color: #f1f1f1;
    max-width: 800px;
    margin: 20px auto;
    padding: 0 20px;
}

.version {
    font-size: 1.3em;
    margin-top: 50px;
    opacity: 0.9;
}

/* 按钮样式 */
button {
    background: #fff;
    color: #6e7dff;
    border: none;
    padding: 15px 30px;
    font-size: 1.2em;
    border-radius: 30px;
    font-weight: bold;
    cursor: pointer;
    box-shadow: 0 4px 12px rgba(0, 0, 0, 0.15);
    transition: background 0.3s ease, color 0.3s ease, transform 0.2s ease;
}

button:hover {
    background: #00b5e2;
    color: #fff;
}

button:active {
    transform: scale(0.98);
}

/* 响应式优化 */
@media (max-width: 768px) {
    h1 {
        font-size: 3.5em;
    }

    li {
        width: 90%;
        font-size: 1.4em;
    }
}

/* 动画效果 */
@keyframes fadeIn {
    from {
        opacity: 0;
    }
    to {
        opacity: 1;
    }
}

/* 基础设置 */
body {
    font-family: Arial, sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #fff;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    background-size: 200% 200%;
    margin: 0;
    padding: 0;
    display: flex;
    flex-direction: column;
    justify-content: center;
    align-items: center;
    min-height: 100vh;
    text-align: center;
    -webkit-font-smoothing: antialiased;
    animation: gradientSwap 8s ease-in-out infinite;
}

::selection {
    background: rgba(255, 255, 255, 0.3);
    color: #fff;
}

/* 标题样式 */
h1 {
    font-size: 4.5em;
    font-weight: bold;
    line-height: 1.2;
    color: #fff;
    letter-spacing: 2px;
    text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.3);
    margin-bottom: 20px;
    animation: bob 3s ease-in-out infinite;
}

h2 {
    font-size: 2.8em;
    color: #fff;
    margin-bottom: 15px;
    animation: bob 3s ease-in-out infinite;
}

/* 列表样式 */
ul {
    list-style-type: none;
    width: 100%;
    padding: 0;
    margin: 0;
}

li {
    background: rgba(255, 255, 255, 0.15);
    margin: 15px auto;
    padding: 25px;
    border-radius: 20px;
    width: 80%;
    max-width: 600px;
    font-size: 1.6em;
    box-sizing: border-box;
    -webkit-backdrop-filter: blur(10px);
    backdrop-filter: blur(10px);
    transition: transform 0.3s ease, box-shadow 0.3s ease;
    animation: float 5s ease-in-out infinite;
}

li:hover {
    animation: none;
    transform: translateY(-5px) scale(1.05);
    box-shadow: 0 10px 20px rgba(0, 0, 0, 0.2);
}

/* 链接样式 */
a {
    display: inline-block;
    color: #fff;
    text-decoration: none;
    font-weight: bold;
    font-size: 1.5em;
    padding: 10px 20px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.1);
    transition: background 0.3s ease, transform 0.3s ease;
    animation: pulse 3s ease-in-out infinite;
}

a:focus-visible {
    outline: 2px solid #fff;
    outline-offset: 4px;
}

a:hover {
    animation: none;
    background: rgba(255, 255, 255, 0.3);
    transform: scale(1.1);
}

/* 段落样式 */
p {
    font-size: 1.5em;
    color: #f1f1f1;
    max-width: 800px;
    margin: 20px auto;
    padding: 0 20px;
}

.version {
    font-size: 1.3em;
    margin-top: 50px;
    opacity: 0.9;
}

/* 按钮样式 */
button {
    background: #fff;
    color: #6e7dff;
    border: none;
    padding: 15px 30px;
    font-size: 1.2em;
    border-radius: 30px;
    font-weight: bold;
    cursor: pointer;
    box-shadow: 0 4px 12px rgba(0, 0, 0, 0.15);
    transition: background 0.3s ease, color 0.3s ease, transform 0.2s ease;
    animation: pulse 4s ease-in-out infinite;
}

button:hover {
    background: #00b5e2;
    color: #fff;
}

button:active {
    transform: scale(0.98);
}

/* 响应式优化 */
@media (max-width: 768px) {
    h1 {
        font-size: 3.5em;
    }

    li {
        width: 90%;
        font-size: 1.4em;
    }
}

/* 动画效果 */
@keyframes gradientSwap {
    0% {
        background-position: 0% 50%;
    }
    50% {
        background-position: 100% 50%;
    }
    100% {
        background-position: 0% 50%;
    }
}

@keyframes bob {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-10px);
    }
}

@keyframes float {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-10px);
    }
}

@keyframes pulse {
    0%, 100% {
        transform: scale(1);
    }
    50% {
        transform: scale(1.05);
    }
}
)css";

}  // namespace

// The view points at a string literal, which lives as long as the program: a caller may keep it,
// nothing is copied or allocated, and concurrent calls share only constant data. Its length is
// counted up to the first NUL, so a NUL put into the text would cut the stylesheet there. The size
// is in bytes, not characters, and the Chinese comments count for more than one byte a character.
// The raw literal ends at the first )css" sequence, so quotes and parentheses in the rules need no
// escaping. On li and a, hover sets animation to none because a running animation's transform
// overrides the declared one.
std::string_view DefaultLandingCSS() { return kDefaultCSS; }

}  // namespace web
